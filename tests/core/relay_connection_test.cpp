// The relay connection against the relay test peer on 127.0.0.1, with short durations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/live.hpp"
#include "core/relay.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace orvik::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shrinks every duration so that a test runs in seconds: 100 ms ticks, 300 ms grace, 2 s connect
// and send limits, and back-off from 100 ms capped at 800 ms. ping_every is 60 s, so no ping goes
// out unless a test lowers it.
Config short_config(const std::string& relay_url) {
    Config config;
    config.relay_url = relay_url;
    config.app_version = "0.1.0";
    config.tick_every = 100ms;
    config.grace = 300ms;
    config.ping_every = 60s;
    config.connect_timeout = 2s;
    config.send_timeout = 2s;
    config.backoff_base = 100ms;
    config.backoff_max = 800ms;
    return config;
}

// The relay loop on its own I/O thread, fed through real channels.
class RelayRun {
  public:
    // The channels are built before the task because run_with_seams takes the pairing and snapshot
    // receivers and the relay-state sender. The completion handler sets finished_ when the loop
    // returns or throws, and the I/O thread starts last, after the coroutine is queued.
    RelayRun(Config config, Pairing pairing, detail::Seams seams = {})
        : io_(),
          snapshot_(channel::make_channel<OptionalSnapshot>(std::nullopt)),
          pairing_(channel::make_channel<Pairing>(std::move(pairing))),
          relay_(channel::make_channel<RelayState>(RelayState{})) {
        auto task = detail::run_with_seams(std::move(config), pairing_.second, snapshot_.second,
                                           relay_.first, std::move(seams));
        boost::asio::co_spawn(io_, std::move(task),
                              [this](const std::exception_ptr&) { finished_ = true; });
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping the context makes run return, so join need not wait for the loop to end on its own;
    // the members then go in reverse order of declaration.
    ~RelayRun() {
        io_.stop();
        thread_.join();
    }

    // Replaces the snapshot as the live side would, which the relay task sees as a change on its
    // receiver.
    void publish(OptionalSnapshot snapshot) { snapshot_.first.replace(std::move(snapshot)); }
    void set_pairing(Pairing pairing) { pairing_.first.replace(std::move(pairing)); }
    // Reads the latest relay state through the sender of the state channel.
    RelayState state() const { return *relay_.first.read(); }
    // Moves the sender into a local that dies at once, so the relay task's pairing receiver finds
    // its sender gone.
    void drop_pairing_sender() { auto gone = std::move(pairing_.first); }
    bool finished() const { return finished_; }

  private:
    // Declared first so that it goes last: the channels' senders wake parked waits
    // on its executor when they go.
    boost::asio::io_context io_;
    std::pair<channel::Sender<OptionalSnapshot>, channel::Receiver<OptionalSnapshot>> snapshot_;
    std::pair<channel::Sender<Pairing>, channel::Receiver<Pairing>> pairing_;
    std::pair<channel::Sender<RelayState>, channel::Receiver<RelayState>> relay_;
    // Atomic because the I/O thread writes it while the test thread reads it.
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Polls condition every 10 ms until it holds or the timeout passes, then checks once more so that
// a condition turning true right at the deadline still counts.
template <class F>
bool eventually(F condition, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Collects relay-target messages of the given level that start with prefix; rfind(prefix, 0) == 0
// is a starts-with test, and an empty prefix matches every message.
std::vector<std::string> messages(test::LogCapture& capture, spdlog::level::level_enum level,
                                  const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& record : capture.records()) {
        if (record.level == level && record.target == "orvik_core::relay" &&
            record.message.rfind(prefix, 0) == 0) {
            found.push_back(record.message);
        }
    }
    return found;
}

// Takes the last space-separated word; stod reads its number and stops at the unit, and a unit
// containing 'ms' scales it by a thousandth. For example, '612.5ms' gives 612.5 / 1000 = 0.6125 s.
Duration parse_delay(const std::string& message) {
    // "relay: reconnecting in 612.5ms" or "... 1.2s"
    const std::string text = message.substr(message.rfind(' ') + 1);
    const double value = std::stod(text);
    const bool ms = text.find("ms") != std::string::npos;
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(ms ? value / 1000 : value));
}

Snapshot snapshot_with(std::string mode) {
    Snapshot s;
    s.mode = std::move(mode);
    return s;
}

// Plain ws URL with no path, aimed at the peer's port.
std::string plain_url(const test::Peer& peer) {
    return "ws://127.0.0.1:" + std::to_string(peer.port);
}

TEST(RelayConnection, SendsIdleAndSnapshotsAndFollowsViewers) {
    test::LogCapture capture;
    test::Peer peer("relay_peer.py");
    const Pairing pairing = Pairing::generate();
    Config config = short_config(plain_url(peer));
    config.ping_every = 1s;
    RelayRun run(config, pairing);

    // The peer logs the pairing id of each connection.
    EXPECT_EQ(peer.await_line("connect "), "connect " + pairing.id);
    const auto connected_at = Clock::now();
    // No snapshot has been published, so the first message after connecting is idle.
    EXPECT_EQ(peer.await_line("text "), R"(text {"type":"idle","app":"0.1.0"})");
    // RelayState{0, true} means no viewers yet and connected.
    EXPECT_TRUE(eventually([&] { return run.state() == RelayState{0, true}; }));
    EXPECT_EQ(messages(capture, spdlog::level::info, "relay: connected").size(), 1u);

    // The viewer count is awaited before publishing, so the snapshot is not held back for want of
    // viewers.
    peer.command("viewers 3");
    EXPECT_TRUE(eventually([&] { return run.state() == RelayState{3, true}; }));
    run.publish(snapshot_with("CLASSIC"));
    const std::string sent = peer.await_line("text ");
    // The message must begin with type, v, app and sentAt, whose value varies; the data member is
    // then looked for on its own.
    EXPECT_EQ(sent.rfind(R"(text {"type":"snapshot","v":1,"app":"0.1.0","sentAt":)", 0), 0u);
    EXPECT_NE(sent.find(R"("data":{"v":1,"time":0.0,"mode":"CLASSIC")"), std::string::npos);

    // The first ping goes out once ping_every has passed since the connect.
    EXPECT_EQ(peer.await_line("ping "), "ping 0");
    // 900 ms leaves a small margin below the one-second ping_every.
    EXPECT_GE(Clock::now() - connected_at, 900ms);
    // A normal session writes no warning at all.
    EXPECT_TRUE(messages(capture, spdlog::level::warn, "").empty());
}

TEST(RelayConnection, NewPhoneLinkClosesAndReconnectsAtOnce) {
    test::LogCapture capture;
    test::Peer peer("relay_peer.py");
    const Pairing first = Pairing::generate();
    const Pairing second = Pairing::generate();
    RelayRun run(short_config(plain_url(peer)), first);
    EXPECT_EQ(peer.await_line("connect "), "connect " + first.id);
    peer.await_line("text ");

    // A new pairing closes the current session with a close frame carrying no status.
    run.set_pairing(second);
    EXPECT_EQ(peer.await_line("close "), "close no-status");
    // The peer refuses a secret that does not match the id, so this proves both.
    EXPECT_EQ(peer.await_line("connect "), "connect " + second.id);
    EXPECT_TRUE(messages(capture, spdlog::level::warn, "").empty());
    // No reconnect delay is logged, so the new connection did not go through back-off.
    EXPECT_TRUE(messages(capture, spdlog::level::info, "relay: reconnecting").empty());
}

// A frame as the frame-level relay peer reports it: "frame NS FIN OPCODE LEN".
struct Frame {
    // The -1 defaults mark fields that were never parsed.
    std::int64_t at_ns = 0;
    int fin = -1;
    int opcode = -1;
    std::size_t length = 0;
};

Frame parse_frame(const std::string& line) {
    // Reads the four numbers after 'frame '; a field the stream fails on keeps its default.
    std::istringstream in(line.substr(std::string("frame ").size()));
    Frame frame;
    in >> frame.at_ns >> frame.fin >> frame.opcode >> frame.length;
    return frame;
}

// "connect NS ID" of the frame-level relay peer: when, and for which link.
std::pair<std::int64_t, std::string> parse_connect(const std::string& line) {
    // Reads the nanosecond stamp and the id after 'connect '.
    std::istringstream in(line.substr(std::string("connect ").size()));
    std::int64_t at_ns = 0;
    std::string id;
    in >> at_ns >> id;
    return {at_ns, id};
}

// The 10-player match of the fixture later on, every inventory full (7 items), as a
// late reading holds them: its message is well over 4,096 bytes.
Snapshot late_match_snapshot() {
    std::ifstream in(std::string(ORVIK_FIXTURES_DIR) + "/live_match.json");
    std::stringstream text;
    text << in.rdbuf();
    // Converts the fixture with no spectate_as. A failed conversion is reported and an empty
    // Snapshot is used instead, which the caller's ten-player assertion then catches.
    auto snapshot = live::frame_from_value(boost::json::parse(text.str()), std::nullopt);
    EXPECT_TRUE(snapshot.has_value());
    Snapshot late = snapshot.value_or(Snapshot{});
    for (SnapshotPlayer& player : late.players) {
        // Pads each non-empty inventory to seven by repeating its last item; an empty one stays
        // empty, so back() is never called on it.
        while (!player.items.empty() && player.items.size() < 7) {
            player.items.push_back(player.items.back());
        }
    }
    return late;
}

TEST(RelayConnection, AMessageOverTheWriteBufferGoesOutAsOneFrame) {
    test::Peer peer("frame_relay_peer.py");
    RelayRun run(short_config(plain_url(peer)), Pairing::generate());
    peer.await_line("connect ");
    // The idle message goes out as one final text frame, FIN 1 and opcode 1, exactly as long as
    // its text.
    const Frame idle = parse_frame(peer.await_line("frame "));
    EXPECT_EQ(idle.fin, 1);
    EXPECT_EQ(idle.opcode, 1);
    EXPECT_EQ(idle.length, idle_text("0.1.0").size());

    const Snapshot snapshot = late_match_snapshot();
    ASSERT_EQ(snapshot.players.size(), 10u);
    // Built with the current milliseconds, which have as many digits as the sentAt the relay
    // writes, so the lengths can be compared.
    const std::size_t length = snapshot_text("0.1.0", unix_millis(), snapshot).size();
    ASSERT_GT(length, 4096u);
    // Without a viewer report the snapshot would wait out the grace, so one viewer is reported
    // first.
    peer.command("viewers 1");
    run.publish(snapshot);
    // The whole message in one text frame with FIN set: no continuation can follow.
    const Frame sent = parse_frame(peer.await_line("frame "));
    EXPECT_EQ(sent.fin, 1);
    EXPECT_EQ(sent.opcode, 1);
    EXPECT_EQ(sent.length, length);
}

// The close frame of a new phone link is written and the next connection follows at
// once: the relay's answering close frame is not awaited, nor its absence.
TEST(RelayConnection, NewPhoneLinkDoesNotAwaitTheClosingAnswer) {
    // Runs once with the peer answering the close frame and once without; both must reconnect
    // without waiting for an answer.
    for (const char* answer : {"close-answer off", "close-answer on"}) {
        SCOPED_TRACE(answer);
        test::LogCapture capture;
        test::Peer peer("frame_relay_peer.py");
        peer.command(answer);
        const Pairing first = Pairing::generate();
        const Pairing second = Pairing::generate();
        RelayRun run(short_config(plain_url(peer)), first);
        // The frame-level peer puts a nanosecond stamp before the id, so only the second field is
        // compared.
        EXPECT_EQ(parse_connect(peer.await_line("connect ")).second, first.id);
        peer.await_line("frame ");  // the idle message

        run.set_pairing(second);
        Frame close;
        // Skips frames until the close frame, opcode 8; an empty line fails the test rather than
        // looping on a default frame.
        while (close.opcode != 8) {
            const std::string line = peer.await_line("frame ");
            ASSERT_FALSE(line.empty());
            close = parse_frame(line);
        }
        EXPECT_EQ(close.fin, 1);
        EXPECT_EQ(close.length, 0u);  // no status code, no reason
        // Both stamps come from the same peer clock, so their difference is the gap between the
        // close frame and the next connect.
        const auto [next_ns, next_id] = parse_connect(peer.await_line("connect "));
        EXPECT_EQ(next_id, second.id);
        // Awaiting the answer that never comes took the 2 s bound; allow for a loaded machine.
        EXPECT_LT(next_ns - close.at_ns, 1'500'000'000) << (next_ns - close.at_ns) << " ns";
        EXPECT_TRUE(messages(capture, spdlog::level::warn, "").empty());
        EXPECT_TRUE(messages(capture, spdlog::level::info, "relay: reconnecting").empty());
    }
}

TEST(RelayConnection, PairingSenderGoneClosesAndStops) {
    test::Peer peer("relay_peer.py");
    RelayRun run(short_config(plain_url(peer)), Pairing::generate());
    peer.await_line("connect ");
    EXPECT_TRUE(eventually([&] { return run.state().connected; }));
    // With the pairing sender gone, the relay closes the socket and its task ends, leaving no
    // viewers and not connected.
    run.drop_pairing_sender();
    EXPECT_EQ(peer.await_line("close "), "close no-status");
    EXPECT_TRUE(eventually([&] { return run.finished(); }));
    EXPECT_EQ(run.state(), (RelayState{0, false}));
}

TEST(RelayConnection, BacksOffOnRefusalAndResetsAfterALongConnection) {
    test::LogCapture capture;
    test::Peer peer("relay_peer.py");
    peer.command("reject 403");
    Config config = short_config(plain_url(peer));
    // A 500 ms long_connection lets a short real session count as long enough to reset the
    // back-off.
    RelayRun run(config, Pairing::generate(), {.extra_roots_pem = {}, .long_connection = 500ms});

    // Four refused attempts are awaited before connects are let through.
    ASSERT_TRUE(eventually([&] {
        return messages(capture, spdlog::level::info, "relay: reconnecting in").size() >= 4;
    }));
    peer.command("accept");
    const auto delays = messages(capture, spdlog::level::info, "relay: reconnecting in");
    for (std::size_t i = 0; i < 4; ++i) {
        // The full delay of attempt i doubles from 100 ms and stops at 800 ms: 100, 200, 400, 800.
        // Jitter puts each logged delay between half of it and all of it, so attempt 2 lies within
        // 200 to 400 ms.
        const Duration full = std::min<Duration>(100ms * (1 << i), 800ms);
        EXPECT_GE(parse_delay(delays[i]), full / 2) << delays[i];
        EXPECT_LE(parse_delay(delays[i]), full) << delays[i];
    }
    const auto warnings = messages(capture, spdlog::level::warn, "relay: ");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].rfind("relay: connect failed: ", 0), 0u) << warnings[0];

    // A connection that lasts long enough (shortened here) resets the counter.
    peer.await_line("connect ");
    std::this_thread::sleep_for(700ms);
    const std::size_t before =
        messages(capture, spdlog::level::info, "relay: reconnecting in").size();
    peer.command("close");
    ASSERT_TRUE(eventually([&] {
        return messages(capture, spdlog::level::info, "relay: reconnecting in").size() > before;
    }));
    const auto after = messages(capture, spdlog::level::info, "relay: reconnecting in");
    EXPECT_LE(parse_delay(after[before]), 100ms) << after[before];
    // A close from the server is no error: every warning is a refused connect.
    for (const auto& warning : messages(capture, spdlog::level::warn, "relay: ")) {
        EXPECT_EQ(warning.rfind("relay: connect failed: ", 0), 0u) << warning;
    }
}

TEST(RelayConnection, ConnectTimesOutWhenTheHandshakeNeverAnswers) {
    // A listening socket nobody accepts from: TCP connects, the upgrade never answers.
    boost::asio::io_context io;
    // The acceptor listens but never accepts, so the kernel completes the TCP handshake while no
    // WebSocket answer ever comes.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    test::LogCapture capture;
    Config config =
        short_config("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    // A 300 ms connect limit makes the time-out warning come quickly.
    config.connect_timeout = 300ms;
    RelayRun run(config, Pairing::generate());
    EXPECT_TRUE(eventually([&] {
        return !messages(capture, spdlog::level::warn, "relay: connect timed out").empty();
    }));
    // A handshake that never answers leaves no viewers and not connected.
    EXPECT_EQ(run.state(), (RelayState{0, false}));
}

TEST(RelayConnection, SendTimesOutWhenThePeerStopsReading) {
    test::LogCapture capture;
    test::Peer peer("relay_peer.py");
    Config config = short_config(plain_url(peer));
    config.send_timeout = 500ms;
    RelayRun run(config, Pairing::generate());
    peer.await_line("connect ");
    peer.command("viewers 1");
    // The peer stops reading, so the relay's writes pile up in the kernel buffers.
    peer.command("stall");
    // Large, ever-changing snapshots fill the socket buffers until a send blocks.
    const auto deadline = Clock::now() + 20s;
    for (int i = 0; Clock::now() < deadline; ++i) {
        // Each 1 MiB mode string uses the next letter, a to z in turn, so every snapshot differs
        // from the last and none is skipped as unchanged.
        run.publish(snapshot_with(std::string(1 << 20, static_cast<char>('a' + i % 26))));
        std::this_thread::sleep_for(20ms);
        if (!messages(capture, spdlog::level::warn, "relay: send timed out").empty()) {
            break;
        }
    }
    EXPECT_FALSE(messages(capture, spdlog::level::warn, "relay: send timed out").empty());
}

// A fresh folder, removed at the end; the relay peer makes its test authority there.
struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        // mkdtemp fills in the six X characters in place, so the template must be a writable
        // buffer; dir takes the path it returns.
        std::string templ = (std::filesystem::temp_directory_path() / "orvik-pki-XXXXXX").string();
        dir = mkdtemp(templ.data());
    }
    // remove_all deletes the folder together with everything the peer wrote in it.
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string read(const std::string& name) const {
        // Reads the whole named file; a missing file gives empty text.
        std::ifstream in(dir / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(RelayConnection, TlsVerifiesAgainstTheBuiltInRoots) {
    TempDir pki;
    test::LogCapture capture;
    test::Peer peer("relay_peer.py", {"--tls-dir", pki.dir.string()});
    const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port);
    {
        // With no extra roots, the certificate from the peer's own test authority fails to verify
        // and a connect failure is logged. The inner scope ends this run before the trusted one
        // starts.
        RelayRun untrusted(short_config(url), Pairing::generate());
        ASSERT_TRUE(
            eventually([&] { return !messages(capture, spdlog::level::warn, "relay: ").empty(); }));
        const auto warning = messages(capture, spdlog::level::warn, "relay: ")[0];
        EXPECT_EQ(warning.rfind("relay: connect failed: ", 0), 0u) << warning;
    }
    const Pairing pairing = Pairing::generate();
    // The same URL verifies once the peer's ca.crt is added as an extra root.
    RelayRun trusted(short_config(url), pairing, {.extra_roots_pem = pki.read("ca.crt")});
    EXPECT_EQ(peer.await_line("connect "), "connect " + pairing.id);
    EXPECT_EQ(peer.await_line("text "), R"(text {"type":"idle","app":"0.1.0"})");
    // The close frame of a new link goes through TLS like every other frame.
    const Pairing next = Pairing::generate();
    trusted.set_pairing(next);
    EXPECT_EQ(peer.await_line("close "), "close no-status");
    EXPECT_EQ(peer.await_line("connect "), "connect " + next.id);
}

}  // namespace
}  // namespace orvik::relay
