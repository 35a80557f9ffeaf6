#include "framework/qt_log.hpp"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <string_view>

#include "core/log.hpp"

namespace orvik::fw {
namespace {

log::Level level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return log::Level::Debug;
        case QtInfoMsg:
            return log::Level::Info;
        case QtWarningMsg:
            return log::Level::Warn;
        case QtCriticalMsg:
        case QtFatalMsg:
            return log::Level::Error;
    }
    return log::Level::Error;
}

// Qt's own handler, which writes to the error stream.
QtMessageHandler& previous_handler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Before the log file is open (or when it cannot be), Qt's records keep going to the
// error stream, so that a start that fails early still says why; a fatal record is
// always written there too.
void forward(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!log::sink_installed() || type == QtFatalMsg) {
        if (auto* handler = previous_handler()) {
            handler(type == QtFatalMsg ? QtCriticalMsg : type, context, message);
        }
        if (!log::sink_installed() && type != QtFatalMsg) {
            return;
        }
    }
    const std::string_view target =
        context.category != nullptr ? std::string_view(context.category) : "default";
    const QByteArray text = message.toUtf8();
    log::emit(level_of(type), target, std::string_view(text.constData(), text.size()));
    if (type == QtFatalMsg) {
        std::abort();
    }
}

}  // namespace

void forward_qt_messages() {
    auto* previous = qInstallMessageHandler(forward);
    if (previous != forward) {
        previous_handler() = previous;
    }
}

}  // namespace orvik::fw
