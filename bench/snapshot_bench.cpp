// Writing and comparing a full match snapshot: 10 players with 6 items each, 20 events.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/snapshot.hpp"

namespace {

// Incremented by the replacement operator new below; relaxed ordering suffices because only the
// count matters.
std::atomic<long> allocations{0};

// Built identically on every call, so two results compare equal. Item ids are 3000 + p * 10 + i,
// so player 2's third item is 3022.
orvik::Snapshot full_match() {
    orvik::Snapshot s;
    s.time = 1534.2870483398438;
    s.mode = "CLASSIC";
    s.map = 11;
    s.me = 4;
    s.gold_now = 2315;
    const char* champs[] = {"Aatrox", "Ahri",   "Jinx",   "Thresh", "LeeSin",
                            "Garen",  "Syndra", "Ezreal", "Nami",   "Kha'Zix"};
    for (int p = 0; p < 10; ++p) {
        // Only player 3 gets true and 23.5 in the last two fields.
        orvik::SnapshotPlayer player{
            champs[p], p < 5 ? "ORDER" : "CHAOS", "MIDDLE", 14, 5, 3, 7, 187, {},
            p == 3,    p == 3 ? 23.5 : 0.0};
        for (int i = 0; i < 6; ++i) {
            player.items.push_back({3000 + p * 10 + i, 1, 1100 + i * 100});
        }
        s.players.push_back(std::move(player));
    }
    for (int e = 0; e < 20; ++e) {
        // e % 2 alternates the two names, and e % 3 leaves every third event (0, 3, 6, ...)
        // without the optional string.
        s.events.push_back({60.0 + e * 71.37, e % 2 ? "TurretKilled" : "DragonKill",
                            e % 3 ? std::optional<std::string>("ORDER") : std::nullopt});
    }
    return s;
}

void BM_WriteSnapshot(benchmark::State& state) {
    const auto snapshot = full_match();
    std::string out;
    for (auto _ : state) {
        // clear keeps the capacity, so the loop times writing rather than buffer growth.
        out.clear();
        snapshot.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    // The size of the last output, recorded as a counter.
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteSnapshot);

void BM_CompareEqualSnapshots(benchmark::State& state) {
    const auto a = full_match();
    const auto b = full_match();
    // A nonzero difference over the loop means == allocated.
    const long before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
    state.counters["allocations"] = static_cast<double>(allocations.load() - before);
}
BENCHMARK(BM_CompareEqualSnapshots);

}  // namespace

// Counts allocations so the comparison can show that it makes none.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero size becomes 1 so that malloc(0) cannot return null and be reported as a failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Both forms free memory from the malloc above; the sized form ignores its size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
