// The start-at-login plugin: registers the Autostart state when the application is built.
#include "framework/app.hpp"
#include "framework/plugins/autostart.hpp"

namespace orvik::fw {

namespace {

// The plugin's type is only reachable through autostart_plugin, which hands it out as a Plugin.
class AutostartPlugin final : public Plugin {
  public:
    explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

    std::string name() const override { return "autostart"; }

    // Fails the setup when the running program's path cannot be found, so no Autostart is managed
    // then. Otherwise it builds the settings from the context's package name, that path and a copy
    // of the stored arguments.
    Expected<Ok, std::string> setup(AppHandle& app) override {
        auto executable = current_executable();
        if (!executable) {
            return unexpected(executable.error());
        }
        app.manage<Autostart>(
            AutostartSettings{app.context().package_info.name, *executable, args_});
        return Ok{};
    }

  private:
    // Kept after construction and copied into each setup's settings.
    std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> args) {
    return std::make_unique<AutostartPlugin>(std::move(args));
}

}  // namespace orvik::fw
