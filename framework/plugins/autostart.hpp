// Start at login: an entry that starts the program with its launch arguments when the
// user logs on. One interface, one backend per platform chosen when the program is
// built: the registry's Run key on Windows, an XDG autostart entry elsewhere.
#pragma once

#include "core/expected.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik::fw {

class Plugin;

struct AutostartSettings {
    // The entry's name: the package information's name.
    std::string app_name;
    std::filesystem::path executable;
    std::vector<std::string> args;
};

// The registered state of the start-at-login plugin, reached by type. Every operation
// is synchronous; failures carry a text for the log.
class Autostart {
  public:
    explicit Autostart(AutostartSettings settings) : settings_(std::move(settings)) {}

    // Writes the entry: machine-wide when allowed, else for this user. On Linux a user
    // entry that would keep the machine-wide one from taking effect is removed.
    Expected<Ok, std::string> enable() const;
    // Removes the entry machine-wide (a refusal for lack of access is passed over),
    // then for this user; a missing entry counts as removed. On Linux, where a
    // machine-wide entry that would still start the program cannot be removed, a
    // hidden user entry is written over it.
    Expected<Ok, std::string> disable() const;
    // True when an entry exists and is not marked as disabled.
    Expected<bool, std::string> is_enabled() const;

    const AutostartSettings& settings() const { return settings_; }

  private:
    AutostartSettings settings_;
};

// The running program's full path as the system reports it.
Expected<std::filesystem::path, std::string> current_executable();

// The plugin: registers an Autostart for the context's package name, the running
// executable and `args`.
std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> args);

}  // namespace orvik::fw
