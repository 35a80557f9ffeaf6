// The framework on a real web engine: the built-in page from the asset table, the
// command channel with its permission check, the content security policy, the setup
// step and close requests. One process runs every case; the event loop runs while the
// tests wait.
#include "framework/app.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"
#include "tests/support/process.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWidget>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace orvik::test {

namespace {

// What the test application records and answers.
struct Harness {
    // Ordering counter shared by setup and note_event. Each takes the current value and then
    // increments it, so setup_at < first_event_at shows that setup ran before the first event.
    int sequence = 0;
    // -1 until the setup lambda in main records its place in the sequence.
    int setup_at = -1;
    int setup_calls = 0;
    // Stays -1 until note_event first runs; later events never move it.
    int first_event_at = -1;
    bool window_existed_at_setup = false;
    // Starts true, so the hidden-at-setup check passes only if setup actually read false from the
    // window.
    bool window_visible_at_setup = true;
    std::string url_at_setup;

    // JSON text handed unchanged to resolve for "status"; tests overwrite it before calling
    // refresh() in the page.
    std::string status_reply = R"({"board":"loading","state":"offline","viewers":0})";
    bool status_fails = false;
    // Atomic because retry_task reads these while tests flip them. The defaults let a retry answer
    // at once with success unless a test holds it back.
    std::atomic<bool> retry_released{true};
    std::atomic<bool> retry_fails{false};

    int close_requests = 0;
    // True by default, so every close request is vetoed unless a test clears it.
    bool refuse_close = true;

    // Every command that reaches handle_invoke, in order; an empty list after refused calls shows
    // the refusal happened before the handler.
    std::vector<std::string> commands_handled;

    // Filled in by setup and cleared at the end of main; every helper below dereferences it.
    std::optional<fw::AppHandle> app;
};

// Global because the handlers are plain functions registered on the builder and carry no state of
// their own.
Harness harness;

// Records only the first event's place in the sequence; both handlers call it.
void note_event() {
    if (harness.first_event_at < 0) {
        harness.first_event_at = harness.sequence++;
    }
}

// Polls retry_released every 20 ms on a timer instead of blocking, so the event loop keeps running
// and the page can show its waiting state. It then rejects, or resolves with "null", which the
// page sees as ok:null.
boost::asio::awaitable<void> retry_task(fw::Responder responder) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    while (!harness.retry_released.load()) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (harness.retry_fails.load()) {
        responder.reject("retry failed");
    } else {
        responder.resolve("null");
    }
}

// Answers only "status" and "retry" and returns true for them; any other command is recorded and
// then left unanswered with false.
bool handle_invoke(const fw::AppHandle& app, fw::Invoke& call) {
    note_event();
    harness.commands_handled.push_back(call.command);
    if (call.command == "status") {
        if (harness.status_fails) {
            call.responder.reject("no status");
        } else {
            call.responder.resolve(harness.status_reply);
        }
        return true;
    }
    if (call.command == "retry") {
        // The reply comes from the spawned coroutine after this handler has returned.
        app.spawn(retry_task(call.responder));
        return true;
    }
    return false;
}

// Every window event counts for ordering, but only CloseRequested is acted on.
void handle_window_event(fw::Window& window, fw::WindowEvent& event) {
    note_event();
    if (event.kind != fw::WindowEventKind::CloseRequested) {
        return;
    }
    ++harness.close_requests;
    if (harness.refuse_close) {
        // Vetoing keeps the window visible, which the close test checks right after close().
        event.prevent_close();
    }
    (void)window;
}

// Dereferences without a check: valid only after setup has stored the app and the "main" window
// exists.
fw::Window main_window() {
    return *harness.app->get_window("main");
}
QWebEnginePage* page() {
    return main_window().page();
}

// The result lives in a shared_ptr because the callback may fire after eval has given up. If
// nothing arrives within 10 s, an invalid QVariant comes back, which reads as "" or false.
QVariant eval(const QString& script) {
    auto result = std::make_shared<std::optional<QVariant>>();
    page()->runJavaScript(script, [result](const QVariant& v) { *result = v; });
    (void)QTest::qWaitFor([&] { return result->has_value(); }, 10000);
    return result->value_or(QVariant());
}

bool wait_js(const QString& condition, int timeout_ms = 10000) {
    // Wraps the condition in !!() so any truthy value becomes a bool; for example, "!retry.hidden"
    // becomes "!!(!retry.hidden)". It is re-evaluated on each poll until true or the timeout.
    return QTest::qWaitFor([&] { return eval("!!(" + condition + ")").toBool(); }, timeout_ms);
}

// Six values in one JSON array; retry.hidden is a boolean, so it appears unquoted, matching the
// unquoted %6 in ShowsEachStatusReply.
QString shown_state() {
    return eval(
               "JSON.stringify([headline.textContent, detail.textContent, statusText.textContent,"
               " dot.className, viewers.textContent, retry.hidden])")
        .toString();
}

// How a promise made inside the page settles: "ok:<json>" or "err:<text>".
QString settled(const QString& promise) {
    // Clears window.__result first so a previous call's outcome is not read as this one's; both
    // outcomes become strings.
    eval("window.__result = undefined; (" + promise +
         ").then(v => { window.__result = 'ok:' + JSON.stringify(v); },"
         " e => { window.__result = 'err:' + String(e); });");
    wait_js("window.__result !== undefined");
    return eval("window.__result").toString();
}

// The page's answer to one invoke from inside the page.
QString call_from_page(const QString& command) {
    // For example, "status" becomes orvik.invoke('status'), and a reply {"viewers":1} comes back
    // as ok:{"viewers":1}.
    return settled("orvik.invoke('" + command + "')");
}

bool load(const std::string& url) {
    // Shared so the connected lambda can set it without referring to this stack frame.
    auto loaded = std::make_shared<bool>(false);
    auto connection =
        QObject::connect(page(), &QWebEnginePage::loadFinished, [loaded](bool) { *loaded = true; });
    // Navigation from another thread is carried to the main thread.
    std::thread([url] { (void)main_window().navigate(url); }).join();
    // The bool passed to loadFinished is ignored, so any finished load counts; false only after 15
    // s with no finish.
    bool ok = QTest::qWaitFor([&] { return *loaded; }, 15000);
    // Disconnected so later loads do not touch this flag.
    QObject::disconnect(connection);
    return ok;
}

// The page the main window starts on; setup and the window test both expect this URL.
const QString kBuiltIn = "orvik://localhost/index.html";

bool builtin_ready() {
    // typeof refresh ensures the page's own script has run, not just that the document has loaded.
    return wait_js("document.readyState === 'complete' && typeof refresh === 'function'");
}

}  // namespace

// RUN_ALL_TESTS is queued from inside setup, so the setup fields are already recorded; only the
// first event may still be pending.
TEST(Setup, RunsOnceAfterTheWindowsExistAndBeforeAnyEvent) {
    EXPECT_EQ(harness.setup_calls, 1);
    EXPECT_TRUE(harness.window_existed_at_setup);
    EXPECT_FALSE(harness.window_visible_at_setup);
    EXPECT_EQ(harness.url_at_setup, kBuiltIn.toStdString());
    ASSERT_TRUE(QTest::qWaitFor([] { return harness.first_event_at >= 0; }, 15000));
    EXPECT_GT(harness.first_event_at, harness.setup_at);
}

// The window test runs before any test shows the window, so it is still hidden here.
TEST(Window, StartsHiddenCentredWithItsSizes) {
    auto window = main_window();
    QWidget* widget = window.widget();
    ASSERT_NE(widget, nullptr);
    EXPECT_FALSE(widget->isVisible());
    EXPECT_EQ(widget->size(), QSize(1100, 760));
    EXPECT_EQ(widget->minimumSize(), QSize(480, 520));
    EXPECT_EQ(widget->windowTitle(), "Orvik");
    QPoint screen_centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // A tolerance of 2 px allows the centring to round when the free space is an odd number of
    // pixels.
    EXPECT_LE((widget->geometry().center() - screen_centre).manhattanLength(), 2);
    // The same colour as the body background checked in the next test, rgb(11, 13, 16).
    EXPECT_EQ(page()->backgroundColor(), QColor(0x0b, 0x0d, 0x10));
    EXPECT_EQ(window.url(), kBuiltIn.toStdString());
}

TEST(BuiltInPage, LoadsFromTheAssetTableWithItsStyles) {
    auto window = main_window();
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(builtin_ready());
    EXPECT_EQ(eval("document.title").toString(), "Orvik");
    struct Style {
        QString selector, property, value;
    };
    // Computed styles come back resolved: colours as rgb(), lengths in px, so minHeight reads
    // 22.5px.
    const Style styles[] = {
        {"body", "backgroundColor", "rgb(11, 13, 16)"},
        {"body", "color", "rgb(232, 237, 242)"},
        {"body", "fontSize", "15px"},
        {"body", "flexDirection", "column"},
        {"h1", "color", "rgb(0, 210, 106)"},
        {"h1", "fontSize", "40px"},
        {"h1", "marginBottom", "12px"},
        {".headline", "fontSize", "20px"},
        {".detail", "color", "rgb(139, 150, 163)"},
        {".detail", "minHeight", "22.5px"},
        {".status", "display", "flex"},
        {".dot", "width", "10px"},
        {"#retry", "backgroundColor", "rgb(0, 210, 106)"},
        {"#retry", "color", "rgb(4, 19, 10)"},
        {"#retry", "borderRadius", "8px"},
        {"footer", "fontSize", "12px"},
        {"footer", "color", "rgb(139, 150, 163)"},
    };
    for (const auto& s : styles) {
        EXPECT_EQ(
            eval("getComputedStyle(document.querySelector('" + s.selector + "'))." + s.property)
                .toString(),
            s.value)
            << s.selector.toStdString() << " " << s.property.toStdString();
    }
    // The page carries its policy as a meta tag.
    EXPECT_TRUE(
        eval("!!document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')").toBool());

    // The board "offline" reply makes the retry button visible, so the saved screenshot shows that
    // state.
    harness.status_reply = R"({"board":"offline","state":"live","viewers":3})";
    eval("refresh()");
    wait_js("!retry.hidden");
    // Gives the event loop time to paint before grabbing.
    QTest::qWait(500);
    QPixmap shot = window.widget()->grab();
    // ORVIK_ARTEFACT_DIR comes from the build; the file is kept as an artefact.
    EXPECT_TRUE(shot.save(QString(ORVIK_ARTEFACT_DIR) + "/builtin_page.png"));
}

TEST(BuiltInPage, ShowsEachStatusReply) {
    ASSERT_TRUE(builtin_ready());
    const QString offline_detail =
        "Check your internet connection. Orvik keeps trying every 20 seconds, and it keeps "
        "watching your game in the meantime.";
    struct Case {
        const char* reply;
        QStringList expected;  // headline, detail, status, dot classes, viewers, button hidden
    };
    // The last case shows that only the exact board "offline" changes the headline, and that an
    // unknown state shows "Starting".
    const Case cases[] = {
        {R"({"board":"offline","state":"offline","viewers":0})",
         {"Can't load your board", offline_detail, "Not connected to the Orvik server", "dot", "",
          "false"}},
        {R"({"board":"loading","state":"live","viewers":0})",
         {"Opening your board...", "", "Game running", "dot live", "", "true"}},
        {R"({"board":"loading","state":"live","viewers":1})",
         {"Opening your board...", "", "Game running", "dot live", "1 phone watching", "true"}},
        {R"({"board":"loading","state":"live","viewers":2})",
         {"Opening your board...", "", "Game running", "dot live", "2 phones watching", "true"}},
        {R"({"board":"loading","state":"waitingForGame","viewers":0})",
         {"Opening your board...", "", "Waiting for a game", "dot waiting", "", "true"}},
        {R"({"board":"loading","state":"offline","viewers":5})",
         {"Opening your board...", "", "Not connected to the Orvik server", "dot",
          "5 phones watching", "true"}},
        {R"({"board":"Offline","state":"somethingElse","viewers":0})",
         {"Opening your board...", "", "Starting", "dot", "", "true"}},
    };
    for (const auto& c : cases) {
        harness.status_reply = c.reply;
        // The expected text is built by hand as JSON, so it holds only while no value contains a
        // double quote or backslash that JSON.stringify would escape.
        QString expected = QString("[\"%1\",\"%2\",\"%3\",\"%4\",\"%5\",%6]")
                               .arg(c.expected[0], c.expected[1], c.expected[2], c.expected[3],
                                    c.expected[4], c.expected[5]);
        eval("refresh()");
        // Polled for up to 5 s because refresh settles asynchronously.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown_state() == expected; }, 5000))
            << c.reply << "\n shows " << shown_state().toStdString();
    }
    // The empty detail line keeps its height.
    EXPECT_EQ(eval("detail.getBoundingClientRect().height").toDouble(), 22.5);
}

TEST(BuiltInPage, RetryShowsTryingUntilTheReply) {
    ASSERT_TRUE(builtin_ready());
    harness.status_reply = R"({"board":"offline","state":"offline","viewers":0})";
    eval("refresh()");
    ASSERT_TRUE(wait_js("!retry.hidden"));
    // Runs once with success and once with failure; both must end with the button enabled as "Try
    // again".
    for (bool fails : {false, true}) {
        harness.retry_fails = fails;
        // Held before the click, so the waiting state lasts until released.
        harness.retry_released = false;
        eval("retry.click()");
        EXPECT_TRUE(wait_js("retry.textContent === 'Trying...' && retry.disabled"));
        // retry_task is still polling, so the button staying disabled after 300 ms shows it waits
        // for the reply and not a timer.
        QTest::qWait(300);
        EXPECT_TRUE(eval("retry.disabled").toBool()) << "fails=" << fails;
        harness.retry_released = true;
        EXPECT_TRUE(wait_js("retry.textContent === 'Try again' && !retry.disabled"))
            << "fails=" << fails;
    }
    // Reset because the harness is shared with later tests.
    harness.retry_fails = false;
}

TEST(CommandChannel, BuiltInPageIsAnsweredAndUnknownCommandsRefused) {
    ASSERT_TRUE(builtin_ready());
    harness.status_reply = R"({"board":"loading","state":"live","viewers":1})";
    EXPECT_EQ(call_from_page("status"), R"(ok:{"board":"loading","state":"live","viewers":1})");
    EXPECT_EQ(call_from_page("retry"), "ok:null");
    // "Status" is refused while "status" is allowed, so commands match by exact case; a plugin
    // command is refused even from the built-in page.
    for (QString command : {"window_close", "Status", "plugin:updater|check"}) {
        EXPECT_EQ(call_from_page(command), "err:Command " + command + " not allowed by ACL");
    }
    // Makes handle_invoke reject; the page then sees the rejection text as err:no status.
    harness.status_fails = true;
    EXPECT_EQ(call_from_page("status"), "err:no status");
    harness.status_fails = false;
}

TEST(CommandChannel, PluginCallsFromTheBuiltInPageAreRefusedBeforeTheHandler) {
    ASSERT_TRUE(builtin_ready());
    struct Case {
        QString call;
        QString command;
    };
    const Case cases[] = {
        {"orvikAutostart.enable()", "plugin:autostart|enable"},
        {"orvikAutostart.disable()", "plugin:autostart|disable"},
        {"orvikAutostart.isEnabled()", "plugin:autostart|is_enabled"},
        {"orvikUpdater.check()", "plugin:updater|check"},
        {"orvikUpdater.downloadAndInstall()", "plugin:updater|download_and_install"},
    };
    // Cleared so only this loop's calls are counted.
    harness.commands_handled.clear();
    for (const auto& c : cases) {
        EXPECT_EQ(settled(c.call), "err:Command " + c.command + " not allowed by ACL")
            << c.call.toStdString();
    }
    EXPECT_TRUE(harness.commands_handled.empty());
    // The window injects the context's scripts, in the context's order.
    QStringList injected;
    // The whole lists are compared, so both the count and the order of the injected scripts must
    // match the context.
    for (const auto& script : page()->profile()->scripts()->toList()) {
        injected << script.sourceCode();
    }
    QStringList expected;
    for (const auto& source : harness.app->context().api_scripts) {
        expected << QString::fromStdString(source);
    }
    EXPECT_EQ(injected, expected);
}

TEST(CommandChannel, RemotePageInTheMainWindowIsRefused) {
    // The Peer constructor waits until the server announces its port.
    Peer server("static_page_peer.py", {std::string(ORVIK_TEST_DIR) + "/www"});
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/remote.html";
    // After this, the main window shows a page of another origin.
    ASSERT_TRUE(load(url));
    EXPECT_EQ(main_window().url(), url);
    EXPECT_EQ(eval("document.getElementById('where').textContent").toString(),
              "a page of another origin");
    EXPECT_EQ(call_from_page("status"), "err:Command status not allowed by ACL");
    EXPECT_EQ(call_from_page("retry"), "err:Command retry not allowed by ACL");
    // Restores the built-in page, because all tests share one window in sequence.
    ASSERT_TRUE(load(kBuiltIn.toStdString()));
    EXPECT_TRUE(builtin_ready());
}

TEST(ContentSecurityPolicy, InlineScriptInAServedDocumentIsBlocked) {
    // inline.html is the extra asset that main adds to the table, stored compressed.
    ASSERT_TRUE(load("orvik://localhost/inline.html"));
    EXPECT_EQ(eval("document.getElementById('text').textContent").toString(),
              "served from the asset table");
    // window.inlineRan being true is taken as the inline script having run.
    EXPECT_FALSE(eval("window.inlineRan === true").toBool());
    // The injected script still works under the policy.
    EXPECT_EQ(eval("typeof orvik.invoke").toString(), "function");
    ASSERT_TRUE(load(kBuiltIn.toStdString()));
}

// Leaves the window hidden at the end, so it runs last among the window tests.
TEST(Window, CloseRequestReachesTheHandlerWhichCanRefuseIt) {
    auto window = main_window();
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.is_visible(); }, 2000));
    int before = harness.close_requests;
    harness.refuse_close = true;
    window.widget()->close();
    // Checked without waiting: the handler runs before widget close() returns.
    EXPECT_EQ(harness.close_requests, before + 1);
    EXPECT_TRUE(window.is_visible());
    harness.refuse_close = false;
    window.widget()->close();
    EXPECT_EQ(harness.close_requests, before + 2);
    // With no veto, the same call hides the window.
    EXPECT_FALSE(window.is_visible());
}

}  // namespace orvik::test

namespace {

// Allocates the worst-case size; size goes in as the buffer capacity and comes back as the bytes
// written, then the buffer is trimmed to it.
std::vector<unsigned char> brotli(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik;
    testing::InitGoogleTest(&argc, argv);
    // mkdtemp fills in the XXXXXX in place; on failure XDG_DATA_HOME is left as it was.
    char data_home[] = "/tmp/orvik-webview-XXXXXX";
    if (mkdtemp(data_home)) {
        setenv("XDG_DATA_HOME", data_home, 1);
    }

    auto context = manifest::build_context_on_thread(manifest::asset_table());
    // A served document with an inline script, to show the policy at work.
    std::ifstream in(std::string(ORVIK_TEST_DIR) + "/inline.html", std::ios::binary);
    // Static storage keeps both strings alive for the whole run, whatever the asset entry holds of
    // them.
    static const std::string inline_html{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    static const auto inline_brotli = brotli(inline_html);
    // Entry fields: served path, compressed bytes, uncompressed size.
    context.assets.assets.push_back({"/inline.html", inline_brotli, inline_html.size()});

    auto& h = test::harness;
    fw::Builder builder;
    builder.invoke_handler(test::handle_invoke)
        .on_window_event(test::handle_window_event)
        .setup([](fw::AppHandle& app) -> Expected<Ok, std::string> {
            h.setup_at = h.sequence++;
            ++h.setup_calls;
            h.app = app;
            if (auto window = app.get_window("main")) {
                h.window_existed_at_setup = true;
                h.window_visible_at_setup = window->is_visible();
                // A window without a URL is recorded as an empty string.
                h.url_at_setup = window->url().value_or("");
            }
            QTimer::singleShot(0, [app] { app.exit(RUN_ALL_TESTS()); });
            return Ok{};
        });
    auto app = builder.build(std::move(context));
    // Exit code 2 keeps a build failure apart from gtest's 0 and 1.
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    int code = app->run();
    // Drops the handle before main returns, so the global harness no longer holds it during static
    // destruction.
    h.app.reset();
    return code;
}
