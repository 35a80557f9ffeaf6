// The two custom URL schemes of a window: local content from the asset table, and the
// page-to-program command channel with its permission check.
#pragma once

#include "framework/detail.hpp"

#include <QWebEngineUrlSchemeHandler>

namespace orvik::fw::detail {

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  public:
    AssetSchemeHandler(std::weak_ptr<AppShared> app, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    std::weak_ptr<AppShared> app_;
};

class IpcSchemeHandler final : public QWebEngineUrlSchemeHandler {
  public:
    IpcSchemeHandler(std::weak_ptr<AppShared> app, std::string label, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    std::weak_ptr<AppShared> app_;
    std::string label_;
};

// The origin of local content, "orvik://localhost".
QString local_origin();
// The origin of the command channel, "orvik-ipc://localhost".
QString ipc_origin();

}  // namespace orvik::fw::detail
