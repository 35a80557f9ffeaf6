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

void forward(QtMsgType type, const QMessageLogContext& context, const QString& message) {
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
    qInstallMessageHandler(forward);
}

}  // namespace orvik::fw
