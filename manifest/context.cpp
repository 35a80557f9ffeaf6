/*
 * Assembles the application context from fixed values: the main window, the product configuration
 * with its content policy and updater settings, a window icon loaded from Qt resources, package
 * details from kVersion, the permission set and the page API scripts. build_context_on_thread runs
 * that assembly on a separate pthread with an 8 MiB stack and joins it. A failure either to start
 * that thread or during construction ends the process.
 */
#include "manifest/context.hpp"

#include "core/fatal.hpp"
#include "manifest/acl.hpp"
#include "manifest/assets.hpp"
#include "manifest/build_config.hpp"

#include <pthread.h>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace orvik::manifest {

namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes.
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;
// The size the system asks for large icons; there is no such metric here.
constexpr int kLargeIcon = 32;

fw::WindowConfig main_window() {
    fw::WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.external_url = false;
    w.title = "Orvik";
    w.inner_size = {1100, 760};
    w.min_inner_size = fw::Size{480, 520};
    w.max_inner_size = std::nullopt;
    w.center = true;
    // The window is created hidden, so create_window does not call show for it.
    w.visible = false;
    w.background_color = fw::Rgba{0x0b, 0x0d, 0x10, 255};
    w.zoom_hotkeys_enabled = false;
    w.javascript_enabled = true;
    w.incognito = false;
    w.autofill = true;
    w.use_https_scheme = false;
    return w;
}

fw::Config configuration() {
    fw::Config c;
    c.product_name = "Orvik";
    c.version = std::nullopt;
    c.identifier = "com.mossgate.orvik";
    c.windows = {main_window()};
    // The policy limits scripts and styles to the page's own origin, allows images from the origin
    // and data: URLs, and allows network connections only to the command channel origin.
    c.security.csp = std::string(
                         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                         "data:; connect-src ") +
                     fw::kCommandChannelOrigin;
    c.global_api = true;
    c.bundle.frontend_dist = "../src";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    // The updater settings are stored as a JSON object under the key "updater".
    c.plugins["updater"] = boost::json::object{
        {"endpoints", boost::json::array{ORVIK_UPDATE_ENDPOINT}},
        {"pubkey", ORVIK_UPDATE_PUBKEY},
        {"windows", boost::json::object{{"installMode", "passive"}}},
    };
    return c;
}

// The program's own icon at the large-icon size, as RGBA; absent when it cannot load.
std::optional<fw::Icon> default_window_icon() {
    // Both %1 placeholders take kLargeIcon, which gives ":/orvik/icons/32x32.png".
    QImage image(QString(":/orvik/icons/%1x%1.png").arg(kLargeIcon));
    if (image.isNull()) {
        return std::nullopt;
    }
    // Scan lines are copied one by one, width * 4 bytes each, so rgba is tightly packed at width *
    // height * 4 bytes, the layout window_icon reads.
    image = image.convertToFormat(QImage::Format_RGBA8888);
    fw::Icon icon{image.width(), image.height(), {}};
    for (int y = 0; y < image.height(); ++y) {
        auto* line = image.constScanLine(y);
        icon.rgba.insert(icon.rgba.end(), line,
                         line + static_cast<std::ptrdiff_t>(image.width()) * 4);
    }
    return icon;
}

fw::PackageInfo package_info() {
    auto version = fw::SemVer::parse(kVersion);
    if (!version) {
        // A version that does not parse stops the program here, before any context is returned.
        fatal("the program's version does not parse");
    }
    return {"Orvik", *version, "", "Orvik: League of Legends training app for a few friends",
            "orvik-desktop"};
}

struct ThreadJob {
    fw::AssetTable assets;
    std::optional<fw::Context> context;
};

// An exception is caught inside the thread, because an uncaught one would terminate the process.
// std::exit(101) from this thread ends the whole process.
void* thread_body(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        job->context = context_thread_main(std::move(job->assets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     e.what());
        std::exit(101);
    }
    return nullptr;
}

}  // namespace

const char* update_public_key() {
    return ORVIK_UPDATE_PUBKEY;
}

fw::Context generate_context(fw::AssetTable assets) {
    fw::Context context;
    context.config = configuration();
    context.assets = std::move(assets);
    context.default_window_icon = default_window_icon();
    context.package_info = package_info();
    context.permissions = app_permissions();
    context.api_scripts = page_api_scripts();
    return context;
}

fw::Context context_thread_main(fw::AssetTable assets) {
    return generate_context(std::move(assets));
}

fw::Context build_context_on_thread(fw::AssetTable assets) {
    // The job lives on this thread's stack. It stays valid because pthread_join returns only after
    // thread_body has finished.
    ThreadJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    // The && chain stops at the first failing call, so the thread is created only when the
    // attribute and the stack size were set.
    bool started = pthread_attr_init(&attr) == 0 &&
                   pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                   pthread_create(&thread, &attr, thread_body, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_setname_np(thread, "orvik-context");
    pthread_join(thread, nullptr);
    // This is reached only when the thread finished without storing a context, and it uses the
    // same exit code 101 as thread_body.
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace orvik::manifest
