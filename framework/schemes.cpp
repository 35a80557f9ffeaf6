/*
 * Serves a window's two custom schemes. register_schemes declares both with host syntax.
 * AssetSchemeHandler answers GET requests from the asset table and adds a content-security policy
 * to HTML pages. IpcSchemeHandler takes a POST whose path names a command: it checks the command
 * against the resolved permissions for this window and the caller's origin, then queues an Invoke
 * through the app's deliver so that the registered invoke_handler runs it. A Responder shares a
 * ResponderState with every copy. The first resolve or reject wins, and the reply is posted back
 * to the request job.
 */
#include "framework/schemes.hpp"

#include "framework/acl.hpp"

#include <fmt/format.h>
#include <QBuffer>
#include <QUrlQuery>
#include <QWebEngineUrlScheme>
#include <boost/json.hpp>

namespace orvik::fw::detail {

namespace {

void reply_bytes(QWebEngineUrlRequestJob* job, const QByteArray& type, const std::string& body) {
    // Parented to the job, so the buffer is freed together with it.
    auto* buffer = new QBuffer(job);  // owned by the job
    buffer->setData(QByteArray::fromStdString(body));
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

std::string ok_envelope(const std::string& json) {
    // The value is inserted as raw JSON text, so callers must pass valid JSON; resolve substitutes
    // "null" for an empty string.
    return "{\"ok\":true,\"value\":" + json + "}";
}

std::string error_envelope(const std::string& message) {
    // The message is serialized as a JSON string, so quotes and control characters in it are
    // escaped.
    return "{\"ok\":false,\"error\":" + boost::json::serialize(boost::json::string(message)) + "}";
}

// The policy's script sources are every global hash plus the inline hashes recorded for this exact
// document path.
std::string policy_for(const Context& context, const std::string& path) {
    std::vector<std::string> sources = context.assets.global_script_hashes;
    for (const auto& [doc, hashes] : context.assets.inline_script_hashes) {
        if (doc == path) {
            sources.insert(sources.end(), hashes.begin(), hashes.end());
        }
    }
    return add_script_sources(context.config.security.csp, sources);
}

// Counts as local only with the asset scheme, the expected host and no explicit port; any other
// origin is treated as remote by the permission check.
bool is_local(const QUrl& initiator) {
    return initiator.scheme() == QLatin1String(kAssetScheme) &&
           initiator.host() == QLatin1String(kHost) && initiator.port() == -1;
}

// The JSON text of the call's arguments; the page sends them in the query "args".
std::string call_args(const QUrl& url) {
    // A missing or empty "args" becomes "{}". Text that does not parse yields an empty string,
    // which the caller answers with "invalid arguments". Otherwise the JSON is re-serialized.
    auto text = QUrlQuery(url).queryItemValue("args", QUrl::FullyDecoded).toStdString();
    if (text.empty()) {
        return "{}";
    }
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    return ec ? std::string() : boost::json::serialize(parsed);
}

}  // namespace

QString local_origin() {
    return QString("%1://%2").arg(kAssetScheme, kHost);
}
QString ipc_origin() {
    return QString("%1://%2").arg(kIpcScheme, kHost);
}

void register_schemes() {
    for (const char* name : {kAssetScheme, kIpcScheme}) {
        QWebEngineUrlScheme scheme(name);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                        QWebEngineUrlScheme::LocalAccessAllowed);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

AssetSchemeHandler::AssetSchemeHandler(std::weak_ptr<AppShared> app, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), app_(std::move(app)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    auto app = app_.lock();
    const QUrl url = job->requestUrl();
    // Denied when the application is gone, the method is not GET or the host differs.
    if (!app || job->requestMethod() != "GET" || url.host() != QLatin1String(kHost)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    std::string path = url.path(QUrl::FullyDecoded).toStdString();
    // The bare origin and "/" both serve "/index.html".
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    const Asset* asset = app->context.assets.find(path);
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto body = decompress(*asset);
    if (!body) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    std::string type = content_type_for(path);
    std::string text = std::move(*body);
    // Only HTML gets the policy inserted; every other type is sent as stored.
    if (type == "text/html") {
        text = insert_csp_meta(text, policy_for(app->context, path));
    }
    reply_bytes(job, QByteArray::fromStdString(type), text);
}

IpcSchemeHandler::IpcSchemeHandler(std::weak_ptr<AppShared> app, std::string label, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), app_(std::move(app)), label_(std::move(label)) {}

void IpcSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    auto app = app_.lock();
    const QUrl url = job->requestUrl();
    if (!app || job->requestMethod() != "POST" || url.host() != QLatin1String(kHost)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The leading '/' is dropped, so "/greet" names the command "greet".
    std::string command = url.path(QUrl::FullyDecoded).mid(1).toStdString();
    const QUrl initiator = job->initiator();
    std::string origin = initiator.toString(QUrl::RemovePath).toStdString();
    CallSite site{label_, {}, is_local(initiator), origin};
    auto allowed = check_call(app->context.permissions.resolved, command, site);
    if (!allowed) {
        reply_bytes(job, "application/json", error_envelope(allowed.error()));
        return;
    }
    std::string args = call_args(url);
    if (args.empty()) {
        reply_bytes(job, "application/json", error_envelope("invalid arguments"));
        return;
    }
    auto state = std::make_shared<ResponderState>();
    state->app = app;
    state->job = job;
    state->command = command;
    // The handler's window label must still be registered with the application.
    auto window = app->windows.find(label_);
    if (window == app->windows.end()) {
        reply_bytes(job, "application/json", error_envelope("unknown window"));
        return;
    }
    Invoke call{command, std::move(args), Window(window->second), Responder(state)};
    std::weak_ptr<AppShared> weak = app;
    // Only a weak reference is captured, so a queued call does not keep the application alive; if
    // it is gone when the call runs, nothing is dispatched.
    app->deliver([weak, call = std::move(call)]() mutable {
        auto shared = weak.lock();
        if (!shared) {
            return;
        }
        // The handler returns true when it took the command; otherwise the page receives "Command
        // <name> not found".
        bool handled = shared->invoke_handler && shared->invoke_handler(AppHandle(shared), call);
        if (!handled) {
            call.responder.reject(fmt::format("Command {} not found", call.command));
        }
    });
}

// Runs when the last Responder copy goes away; if no answer was given, the page gets an error
// naming the command rather than waiting forever.
ResponderState::~ResponderState() {
    if (!answered.load()) {
        answer(error_envelope(fmt::format("Command {} was not answered", command)));
    }
}

void ResponderState::answer(std::string envelope) {
    // The atomic exchange lets only the first answer through, from any thread; later resolve or
    // reject calls do nothing.
    if (answered.exchange(true)) {
        return;
    }
    auto shared = app.lock();
    if (!shared) {
        return;
    }
    // A QPointer, so that a job destroyed before the posted reply runs is skipped rather than
    // used.
    QPointer<QWebEngineUrlRequestJob> target = job;
    shared->post([target, envelope = std::move(envelope)] {
        if (target) {
            reply_bytes(target.data(), "application/json", envelope);
        }
    });
}

}  // namespace orvik::fw::detail

namespace orvik::fw {

Responder::Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}

void Responder::resolve(const std::string& json) const {
    // An empty result is sent as JSON null.
    state_->answer(detail::ok_envelope(json.empty() ? std::string("null") : json));
}

void Responder::reject(const std::string& message) const {
    state_->answer(detail::error_envelope(message));
}

}  // namespace orvik::fw
