// The board window and the page commands on a real web engine: the built-in page, the
// main window, the board page served by the relay peer, and the core's Status driven through
// an unspawned run task. One process runs the cases in order; the event loop runs while
// the tests wait. Started with --no-main-window, the process has no window "main" and runs
// only the NoMainWindow cases.
#include "desktop/board.hpp"
#include "desktop/commands.hpp"
#include "desktop/shared.hpp"
#include "framework/app.hpp"
#include "framework/detail.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvik_desktop {
namespace {

using namespace std::chrono_literals;

// ---- the board page, served by the relay peer

struct PeerEvent {
    std::string kind;  // "request" or "answer"
    std::int64_t ns = 0;
    std::string agent;  // requests: "-" (no User-Agent: the probe), "browser", "other"
    std::string path;   // requests
    int status = 0;     // answers
};

// The relay peer's board page events, read through the shared peer helper while the
// event loop runs. A request is its "board PATH AGENT" line completed by the
// "board-received NS" line that follows it.
class BoardPeer {
  public:
    BoardPeer() : peer_("relay_peer.py"), port(peer_.port) {}

    // Sends a command and waits for its acknowledgement.
    void command(const std::string& line) { peer_.command(line); }

    // Forgets every event seen so far.
    void clear() {
        seen_ = peer_.count();
        parser_ = Parser{};
    }

    // The next event that `match` accepts; earlier events that it does not accept are
    // passed over. Waits with the event loop running.
    template <class Match>
    std::optional<PeerEvent> next(Match match, int timeout_ms = 15000) {
        std::optional<PeerEvent> found;
        (void)QTest::qWaitFor(
            [&] {
                const auto lines = peer_.lines();
                for (; seen_ < lines.size() && !found; ++seen_) {
                    auto e = parser_.parse(lines[seen_]);
                    if (e && match(*e)) {
                        found = e;
                    }
                }
                return found.has_value();
            },
            timeout_ms);
        return found;
    }

    std::optional<PeerEvent> next_probe(int timeout_ms = 15000) {
        return next([](const PeerEvent& e) { return is_board_request(e) && e.agent == "-"; },
                    timeout_ms);
    }
    std::optional<PeerEvent> next_answer() {
        return next([](const PeerEvent& e) { return e.kind == "answer"; });
    }
    std::optional<PeerEvent> next_window_load() {
        return next([](const PeerEvent& e) { return is_board_request(e) && e.agent == "browser"; });
    }

    // The events that have arrived since the last one taken, without waiting.
    std::vector<PeerEvent> arrived() {
        std::vector<PeerEvent> out;
        Parser parser = parser_;
        const auto lines = peer_.lines();
        for (auto i = seen_; i < lines.size(); ++i) {
            if (auto e = parser.parse(lines[i])) {
                out.push_back(*e);
            }
        }
        return out;
    }

    static bool is_board_request(const PeerEvent& e) {
        return e.kind == "request" && e.path.starts_with("/b/");
    }

  private:
    class Parser {
      public:
        std::optional<PeerEvent> parse(const std::string& line) {
            if (line.starts_with("board ")) {
                const auto rest = line.substr(6);
                const auto space = rest.find(' ');
                request_.emplace();
                request_->kind = "request";
                request_->agent = agent_kind(rest.substr(space + 1));
                request_->path = rest.substr(0, space);
                return std::nullopt;
            }
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            if (kind == "board-received" && request_) {
                in >> request_->ns;
                return std::exchange(request_, std::nullopt);
            }
            if (kind == "board-answered") {
                PeerEvent e;
                e.kind = "answer";
                in >> e.ns >> e.status;
                return e;
            }
            return std::nullopt;
        }

      private:
        static std::string agent_kind(const std::string& agent) {
            if (agent.empty()) {
                return "-";
            }
            return agent.find("QtWebEngine") != std::string::npos ? "browser" : "other";
        }

        std::optional<PeerEvent> request_;  // a "board" line awaiting its time
    };

    orvik::test::Peer peer_;
    std::size_t seen_ = 0;
    Parser parser_;

  public:
    const int port;
};

// ---- the application under test

struct World {
    std::optional<orvik::fw::AppHandle> app;
    std::unique_ptr<BoardPeer> peer;
    // Kept unspawned: its status sender drives the Status that the commands read.
    std::optional<orvik::RunTask> run_task;
    std::string relay_url;
    std::string link_id;
};

World world;

const orvik::fw::AppHandle& app() {
    return *world.app;
}
Shared& shared() {
    return app().state<Shared>();
}
BoardState board_state() {
    return shared().load_board_state();
}
orvik::fw::Window main_window() {
    return *app().get_window("main");
}
QWebEnginePage* page() {
    return main_window().page();
}
std::string the_board_url() {
    return board_url(shared().config, world.link_id);
}

const std::string kBuiltIn = "orvik://localhost/index.html";

// ---- attempts

using Flag = std::shared_ptr<std::atomic<bool>>;

boost::asio::awaitable<void> open_and_flag(orvik::fw::AppHandle handle, Flag done) {
    co_await open_board(std::move(handle));
    done->store(true);
}

Flag start_open() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app().spawn(open_and_flag(app(), done));
    return done;
}

bool wait_for(const Flag& done, int timeout_ms = 20000) {
    return QTest::qWaitFor([&] { return done->load(); }, timeout_ms);
}

bool open_once() {
    return wait_for(start_open());
}

// ---- the page

// A script whose document is replaced meanwhile never answers: `timeout_ms` bounds the wait.
QVariant eval(const QString& script, int timeout_ms = 10000) {
    auto result = std::make_shared<std::optional<QVariant>>();
    page()->runJavaScript(script, [result](const QVariant& v) { *result = v; });
    (void)QTest::qWaitFor([&] { return result->has_value(); }, timeout_ms);
    return result->value_or(QVariant());
}

bool wait_js(const QString& condition, int timeout_ms = 10000) {
    return QTest::qWaitFor([&] { return eval("!!(" + condition + ")", 1000).toBool(); },
                           timeout_ms);
}

bool builtin_ready() {
    return QTest::qWaitFor([] { return page()->url().toString().toStdString() == kBuiltIn; },
                           10000) &&
           wait_js("document.readyState === 'complete' && typeof refresh === 'function'", 15000);
}

// Marks the document shown now, so that a later wait can tell a new one from it.
void mark_document() {
    eval("window.__earlier = true");
}

// The built-in page, loaded again since mark_document.
bool builtin_loaded_again() {
    return QTest::qWaitFor([] { return page()->url().toString().toStdString() == kBuiltIn; },
                           10000) &&
           wait_js(
               "window.__earlier !== true && document.readyState === 'complete' &&"
               " typeof refresh === 'function'",
               15000);
}

// headline, detail, status text, dot classes, viewer text, button hidden
QString shown_state() {
    return eval(
               "JSON.stringify([headline.textContent, detail.textContent, statusText.textContent,"
               " dot.className, viewers.textContent, retry.hidden])")
        .toString();
}

bool page_shows(const QStringList& expected) {
    const QString want =
        QString("[\"%1\",\"%2\",\"%3\",\"%4\",\"%5\",%6]")
            .arg(expected[0], expected[1], expected[2], expected[3], expected[4], expected[5]);
    return QTest::qWaitFor([&] { return shown_state() == want; }, 10000);
}

// Starts one invoke from inside the page; its outcome lands in window.__result as
// "ok:<json>" or "err:<text>".
void start_call_from_page(const QString& command) {
    eval("window.__result = undefined; orvik.invoke('" + command +
         "').then(v => { window.__result = 'ok:' + JSON.stringify(v); },"
         " e => { window.__result = 'err:' + String(e); });");
}

QString call_from_page(const QString& command, int timeout_ms = 20000) {
    start_call_from_page(command);
    wait_js("window.__result !== undefined", timeout_ms);
    return eval("window.__result").toString();
}

// ---- preconditions

void set_peer(int status, int delay_ms) {
    world.peer->command("board " + std::to_string(status));
    world.peer->command("board delay " + std::to_string(delay_ms));
}

bool shows_board() {
    return QTest::qWaitFor([] { return page()->url().toString().toStdString() == the_board_url(); },
                           15000);
}

// The window on the board page.
void make_hosted() {
    set_peer(200, 0);
    ASSERT_TRUE(open_once());
    ASSERT_EQ(board_state(), BoardState::Hosted);
    ASSERT_TRUE(shows_board());
    ASSERT_TRUE(world.peer->next_window_load());
    ASSERT_TRUE(wait_js("document.getElementById('board') !== null"));
}

// The board offline and the window on the built-in page.
void make_offline() {
    set_peer(503, 0);
    ASSERT_TRUE(open_once());
    ASSERT_EQ(board_state(), BoardState::Offline);
    ASSERT_TRUE(builtin_ready());
}

const QString kOfflineDetail =
    "Check your internet connection. Orvik keeps trying every 20 seconds, and it keeps "
    "watching your game in the meantime.";

// ---- page commands

TEST(PageCommands, RightAfterStartThePageShowsLoadingAndOffline) {
    ASSERT_EQ(board_state(), BoardState::Opening);
    ASSERT_TRUE(builtin_ready());
    EXPECT_TRUE(page_shows(
        {"Opening your board...", "", "Not connected to the Orvik server", "dot", "", "true"}))
        << shown_state().toStdString();
    EXPECT_EQ(call_from_page("status"), R"(ok:{"board":"loading","state":"offline","viewers":0})");
}

TEST(PageCommands, OfflineBoardWithALiveGameShowsItsTexts) {
    make_offline();
    orvik::publish_status(world.run_task->status_tx,
                          {.viewers = 2, .state = orvik::GameState::Live});
    EXPECT_TRUE(page_shows({"Can't load your board", kOfflineDetail, "Game running", "dot live",
                            "2 phones watching", "false"}))
        << shown_state().toStdString();
    EXPECT_EQ(call_from_page("status"), R"(ok:{"board":"offline","state":"live","viewers":2})");
    orvik::publish_status(world.run_task->status_tx, {});
}

TEST(PageCommands, TryAgainRunsOneMoreAttemptAfterARunningOne) {
    make_offline();
    ASSERT_TRUE(wait_js("!retry.hidden"));
    set_peer(503, 1500);
    world.peer->clear();

    auto running = start_open();
    auto first = world.peer->next_probe();
    ASSERT_TRUE(first);
    eval("retry.click()");
    EXPECT_TRUE(wait_js("retry.textContent === 'Trying...' && retry.disabled"));
    auto first_answer = world.peer->next_answer();
    ASSERT_TRUE(first_answer);
    auto second = world.peer->next_probe();
    ASSERT_TRUE(second) << "the retry made no attempt of its own";
    EXPECT_GE(second->ns, first_answer->ns);
    EXPECT_TRUE(wait_for(running));
    // The retry is answered only once its own attempt has ended.
    EXPECT_TRUE(eval("retry.textContent === 'Trying...' && retry.disabled").toBool());
    ASSERT_TRUE(world.peer->next_answer());
    EXPECT_TRUE(wait_js("retry.textContent === 'Try again' && !retry.disabled"));
    EXPECT_TRUE(page_shows({"Can't load your board", kOfflineDetail,
                            "Not connected to the Orvik server", "dot", "", "false"}));
    EXPECT_EQ(board_state(), BoardState::Offline);

    // Answered with null while the board stays unreachable.
    set_peer(503, 0);
    EXPECT_EQ(call_from_page("retry"), "ok:null");
    EXPECT_EQ(board_state(), BoardState::Offline);
}

TEST(PageCommands, OnlyTheExactNamesAreHandled) {
    ASSERT_TRUE(builtin_ready());
    // From the page, the permission set refuses other names before the handler.
    for (QString command : {"Status", "STATUS"}) {
        EXPECT_EQ(call_from_page(command), "err:Command " + command + " not allowed by ACL");
    }
    // The handler itself leaves every other name unanswered.
    for (const char* command : {"Status", "STATUS", "statuS", "status ", "stat", "", "Retry",
                                "RETRY", "retry\n", "retr"}) {
        auto responder = std::make_shared<orvik::fw::detail::ResponderState>();
        responder->command = command;
        orvik::fw::Invoke call{command, "{}", main_window(), orvik::fw::Responder(responder)};
        EXPECT_FALSE(invoke_handler(app(), call)) << '"' << command << '"';
        EXPECT_FALSE(responder->answered.load()) << '"' << command << '"';
    }
}

// ---- the board window

TEST(BoardWindow, AnsweringBoardMovesTheWindowToIt) {
    make_offline();
    set_peer(200, 0);
    world.peer->clear();
    ASSERT_TRUE(open_once());
    EXPECT_EQ(board_state(), BoardState::Hosted);
    EXPECT_EQ(main_window().url(), the_board_url());
    EXPECT_TRUE(shows_board());
    EXPECT_TRUE(wait_js("document.getElementById('board') !== null"));

    // The probe (no User-Agent: libcurl's) came first, then the window's own load.
    const std::string path = "/b/" + world.link_id + "?pc=1";
    auto probe =
        world.peer->next([](const PeerEvent& e) { return BoardPeer::is_board_request(e); });
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->agent, "-");
    EXPECT_EQ(probe->path, path);
    auto load = world.peer->next_window_load();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->path, path);

    // While the board is shown, the page command reports it as loading.
    EXPECT_EQ(to_json(status(shared())), R"({"board":"loading","state":"offline","viewers":0})");
}

TEST(BoardWindow, FailedProbeWhileHostedGoesBackToTheBuiltInPage) {
    make_hosted();
    mark_document();
    set_peer(503, 0);
    ASSERT_TRUE(open_once());
    EXPECT_EQ(board_state(), BoardState::Offline);
    EXPECT_TRUE(builtin_loaded_again());
    EXPECT_EQ(main_window().url(), kBuiltIn);
    EXPECT_TRUE(page_shows({"Can't load your board", kOfflineDetail,
                            "Not connected to the Orvik server", "dot", "", "false"}));
}

TEST(BoardWindow, FailedProbeWhileOfflineNavigatesNothingAndLogsNothing) {
    make_offline();
    orvik::test::LogCapture logs;
    eval("window.__marker = 1");
    ASSERT_TRUE(open_once());
    EXPECT_EQ(board_state(), BoardState::Offline);
    // The same document: the page was not loaded again.
    EXPECT_EQ(eval("window.__marker").toInt(), 1);
    EXPECT_TRUE(logs.records().empty());
}

TEST(BoardWindow, RefusedNavigationLogsAWarningAndGoesBack) {
    make_hosted();
    // A host written with a percent-encoded digit: the probe reaches 127.0.0.1, while the
    // window's navigation refuses the address.
    const std::string usual = shared().config.relay_url;
    shared().config.relay_url = "ws://127.0.0.%31:" + std::to_string(world.peer->port);
    const std::string refused = the_board_url();
    const auto refusal = main_window().navigate(refused);
    ASSERT_FALSE(refusal);

    orvik::test::LogCapture logs;
    mark_document();
    world.peer->clear();
    ASSERT_TRUE(open_once());
    shared().config.relay_url = usual;

    EXPECT_TRUE(world.peer->next_probe()) << "the probe did not reach the peer";
    EXPECT_EQ(board_state(), BoardState::Offline);
    EXPECT_TRUE(builtin_loaded_again());
    const orvik::test::LogRecord warning{spdlog::level::warn, "orvik_desktop::board",
                                         "could not open the board page: " + refusal.error()};
    EXPECT_EQ(logs.records(), std::vector<orvik::test::LogRecord>{warning});
}

TEST(BoardWindow, TwoAttemptsRequestedTogetherRunOneAfterTheOther) {
    make_offline();
    set_peer(200, 800);
    mark_document();
    world.peer->clear();
    auto a = start_open();
    auto b = start_open();
    auto first = world.peer->next_probe();
    ASSERT_TRUE(first);
    // The first attempt's answer is already chosen; the next probe fails.
    world.peer->command("board 503");
    auto first_answer = world.peer->next_answer();
    ASSERT_TRUE(first_answer);
    EXPECT_EQ(first_answer->status, 200);
    auto second = world.peer->next_probe();
    ASSERT_TRUE(second);
    EXPECT_GE(second->ns, first_answer->ns) << "the attempts overlapped";
    ASSERT_TRUE(wait_for(a));
    ASSERT_TRUE(wait_for(b));
    // The second attempt saw Hosted, which the first left: its failure took the window
    // back to the built-in page.
    EXPECT_EQ(board_state(), BoardState::Offline);
    EXPECT_TRUE(builtin_loaded_again());
}

TEST(BoardWindow, StatusReportsLoadingForTheWholeAttempt) {
    make_offline();
    set_peer(503, 1000);
    world.peer->clear();
    auto running = start_open();
    ASSERT_TRUE(world.peer->next_probe());
    EXPECT_EQ(board_state(), BoardState::Opening);
    EXPECT_EQ(call_from_page("status"), R"(ok:{"board":"loading","state":"offline","viewers":0})");
    ASSERT_TRUE(wait_for(running));
    EXPECT_EQ(call_from_page("status"), R"(ok:{"board":"offline","state":"offline","viewers":0})");
}

// ---- the loop

TEST(BoardLoop, ProbesAgainOneIntervalAfterEachFailedAttemptAndRestsWhileHosted) {
    make_offline();
    const auto interval = 1s;
    set_peer(503, 800);
    world.peer->clear();

    auto strand = boost::asio::make_strand(app().executor());
    boost::asio::cancellation_signal stop;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(strand, board_loop(app(), interval),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [ended](const std::exception_ptr&) { *ended = true; }));

    // Each probe starts at least one interval after the previous attempt ended, which is
    // after the peer's answer (a fixed-rate timer would probe 0.2 s after it).
    std::optional<PeerEvent> answer;
    for (int pass = 0; pass < 3; ++pass) {
        auto probe = world.peer->next_probe();
        ASSERT_TRUE(probe) << "pass " << pass;
        if (answer) {
            EXPECT_GE(probe->ns - answer->ns,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count())
                << "pass " << pass;
        }
        answer = world.peer->next_answer();
        ASSERT_TRUE(answer);
    }

    // Once the board answers, the loop only looks at the state.
    set_peer(200, 0);
    ASSERT_TRUE(world.peer->next_probe());
    EXPECT_TRUE(QTest::qWaitFor([] { return board_state() == BoardState::Hosted; }, 10000));
    EXPECT_TRUE(shows_board());
    QTest::qWait(3500);
    for (const auto& e : world.peer->arrived()) {
        EXPECT_FALSE(BoardPeer::is_board_request(e) && e.agent == "-")
            << "probed at " << e.ns << " while the board was shown";
    }

    boost::asio::post(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended->load(); }, 10000));
}

// ---- without a main window

TEST(NoMainWindow, AnAttemptLeavesTheStateOpeningWithoutAProbe) {
    ASSERT_FALSE(app().get_window("main"));
    orvik::test::LogCapture logs;
    set_peer(200, 0);
    world.peer->clear();
    ASSERT_TRUE(open_once());
    EXPECT_EQ(board_state(), BoardState::Opening);
    EXPECT_EQ(to_json(status(shared())), R"({"board":"loading","state":"offline","viewers":0})");
    QTest::qWait(300);
    EXPECT_TRUE(world.peer->arrived().empty());
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace orvik_desktop

int main(int argc, char** argv) {
    using namespace orvik_desktop;
    testing::InitGoogleTest(&argc, argv);
    bool without_main = false;
    for (int i = 1; i < argc; ++i) {
        without_main = without_main || std::strcmp(argv[i], "--no-main-window") == 0;
    }
    if (without_main) {
        GTEST_FLAG_SET(filter, "NoMainWindow.*");
    } else if (GTEST_FLAG_GET(filter) == "*") {
        GTEST_FLAG_SET(filter, "-NoMainWindow.*");
    }
    char data_home[] = "/tmp/orvik-board-XXXXXX";
    if (mkdtemp(data_home)) {
        setenv("XDG_DATA_HOME", data_home, 1);
    }

    world.peer = std::make_unique<BoardPeer>();
    if (world.peer->port == 0) {
        std::fprintf(stderr, "the relay peer did not start\n");
        return 2;
    }
    world.relay_url = "ws://127.0.0.1:" + std::to_string(world.peer->port);

    auto context = orvik::manifest::build_context_on_thread(orvik::manifest::asset_table());
    if (without_main) {
        for (auto& window : context.config.windows) {
            window.create = window.label != "main";
        }
    }
    orvik::fw::Builder builder;
    builder.invoke_handler(invoke_handler)
        .setup([](orvik::fw::AppHandle& handle) -> orvik::Expected<orvik::Ok, std::string> {
            world.app = handle;
            orvik::Config config;
            config.live_url = std::string(orvik::default_live_url);
            config.relay_url = world.relay_url;
            config.app_version = "0.1.0";
            Store store{.path = "/nonexistent/state.json",
                        .pairing = orvik::Pairing::generate(),
                        .autostart_initialized = true};
            world.link_id = store.pairing.id;
            auto core = orvik::build_core(config, store.pairing);
            if (!core) {
                return orvik::unexpected(core.error());
            }
            std::optional<std::string> fallback;
            if (auto window = handle.get_window("main")) {
                fallback = window->url();
                (void)window->show();
            }
            handle.manage<Shared>(config, std::move(core->handle), store, fallback);
            world.run_task.emplace(std::move(core->task));
            QTimer::singleShot(0, [handle] { handle.exit(RUN_ALL_TESTS()); });
            return orvik::Ok{};
        });
    auto built = builder.build(std::move(context));
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        return 2;
    }
    int code = built->run();
    world.run_task.reset();
    world.app.reset();
    world.peer.reset();
    return code;
}
