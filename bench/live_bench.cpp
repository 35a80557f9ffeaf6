// One live-data reading of a full 10-player match: Boost.JSON's parse of the bytes alone,
// the reading's own parse, the conversion of a parsed document, and both together.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "core/live.hpp"

namespace {

// Loaded once on first use and shared by all four benchmarks; an unreadable file gives an empty
// string.
const std::string& reading_bytes() {
    static const std::string bytes = [] {
        std::ifstream in(std::string(ORVIK_FIXTURES_DIR) + "/live_match.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    return bytes;
}

void BM_BoostJsonParse(benchmark::State& state) {
    const auto& bytes = reading_bytes();
    for (auto _ : state) {
        auto doc = boost::json::parse(bytes);
        benchmark::DoNotOptimize(doc);
    }
    // Bytes per iteration times iterations lets Google Benchmark report throughput comparable
    // between the parse benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_ParseReading(benchmark::State& state) {
    const auto& bytes = reading_bytes();
    for (auto _ : state) {
        auto doc = orvik::live::parse_reading(bytes);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseReading);

void BM_Convert(benchmark::State& state) {
    // Parsed once outside the loop so only the conversion is timed; it reads no bytes, hence no
    // throughput figure.
    const auto doc = orvik::live::parse_reading(reading_bytes()).value();
    for (auto _ : state) {
        auto snapshot = orvik::live::frame_from_value(doc, std::nullopt);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_Convert);

// Parse and conversion in one loop, giving their combined cost next to the separate measurements.
void BM_ParseAndConvert(benchmark::State& state) {
    const auto& bytes = reading_bytes();
    for (auto _ : state) {
        auto doc = orvik::live::parse_reading(bytes);
        auto snapshot = orvik::live::frame_from_value(*doc, std::nullopt);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseAndConvert);

}  // namespace
