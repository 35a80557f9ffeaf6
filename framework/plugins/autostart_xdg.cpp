// Start at login on Linux: an XDG autostart entry "<name>.desktop", machine-wide in the
// first $XDG_CONFIG_DIRS folder's "autostart" when that may be written, else in the
// user's $XDG_CONFIG_HOME/autostart. A session uses only the most important file of the
// name: the user's, then each machine-wide folder's in order. Turning on and off works
// on that file, so that afterwards "is on" reads what a session would do.
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/desktop_entry.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace orvik::fw {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') {
        return std::nullopt;
    }
    return fs::path(value);
}

fs::path user_folder() {
    if (auto home = absolute_env("XDG_CONFIG_HOME")) {
        return *home / "autostart";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config" / "autostart";
}

// The machine-wide folders, most important first.
std::vector<fs::path> machine_folders() {
    std::vector<fs::path> folders;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string all = dirs ? dirs : "";
    std::size_t start = 0;
    while (start <= all.size()) {
        auto end = all.find(':', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        auto part = all.substr(start, end - start);
        if (!part.empty() && part[0] == '/') {
            folders.push_back(fs::path(part) / "autostart");
        }
        start = end + 1;
    }
    if (folders.empty()) {
        folders.emplace_back("/etc/xdg/autostart");
    }
    return folders;
}

bool access_refused(int code) {
    return code == EACCES || code == EPERM || code == EROFS;
}

std::string describe(const fs::path& path, int code) {
    return path.string() + ": " + std::strerror(code);
}

// Writes `text` to `path` through a scratch file and one rename; the errno on failure.
int write_atomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return ec.value();
    }
    auto scratch = path.parent_path() / ("." + path.filename().string() + ".tmp");
    int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int code = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(scratch.c_str());
            return code;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(scratch.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(scratch.c_str());
        return code;
    }
    return 0;
}

// Reads the whole file; 0 or the errno.
int read_file(const fs::path& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return code;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// 0 when the file is gone or was never there; the errno otherwise.
int remove_entry(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
        return 0;
    }
    return errno;
}

// Where a session looks for the entry.
struct EntryPaths {
    fs::path user;
    std::vector<fs::path> machine;  // most important first, never empty

    std::vector<fs::path> in_order() const {
        std::vector<fs::path> all{user};
        all.insert(all.end(), machine.begin(), machine.end());
        return all;
    }
};

EntryPaths entry_paths(const AutostartSettings& settings) {
    const auto name = settings.app_name + ".desktop";
    EntryPaths paths{user_folder() / name, {}};
    for (const auto& folder : machine_folders()) {
        paths.machine.push_back(folder / name);
    }
    return paths;
}

// Whether the first entry found along `paths` starts the program; false when none is.
Expected<bool, std::string> enabled_along(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        std::string text;
        int code = read_file(path, text);
        if (code == ENOENT || code == ENOTDIR) {
            continue;
        }
        if (code != 0) {
            return unexpected(describe(path, code));
        }
        return entry_enabled(text);
    }
    return false;
}

// Machine-wide in the first folder, for the user when that is refused; the path written.
Expected<fs::path, std::string> write_first_choice(const EntryPaths& paths,
                                                   const std::string& text) {
    const auto& machine = paths.machine.front();
    int code = write_atomically(machine, text);
    if (code == 0) {
        return machine;
    }
    if (!access_refused(code)) {
        return unexpected(describe(machine, code));
    }
    code = write_atomically(paths.user, text);
    if (code != 0) {
        return unexpected(describe(paths.user, code));
    }
    return paths.user;
}

// Removes every entry of the name; refusals for lack of access are passed over and
// returned as texts, any other failure ends the removal.
Expected<std::vector<std::string>, std::string> remove_all(const EntryPaths& paths) {
    std::vector<std::string> refused;
    for (const auto& path : paths.in_order()) {
        int code = remove_entry(path);
        if (code != 0 && !access_refused(code)) {
            return unexpected(describe(path, code));
        }
        if (code != 0) {
            refused.push_back(describe(path, code));
        }
    }
    return refused;
}

// Writes the hidden entry for the user over an entry that could not be removed.
Expected<Ok, std::string> hide_for_user(const AutostartSettings& settings, const fs::path& user,
                                        const std::vector<std::string>& refused) {
    auto text = hidden_autostart_entry(settings);
    if (!text) {
        return unexpected(text.error());
    }
    int code = write_atomically(user, *text);
    if (code == 0) {
        return Ok{};
    }
    std::string reason;
    for (const auto& line : refused) {
        reason += line + "; ";
    }
    return unexpected(reason + "hiding the entry for this user failed: " + describe(user, code));
}

}  // namespace

Expected<Ok, std::string> Autostart::enable() const {
    auto text = autostart_entry(settings_);
    if (!text) {
        return unexpected(text.error());
    }
    const auto paths = entry_paths(settings_);
    auto written = write_first_choice(paths, *text);
    if (!written) {
        return unexpected(written.error());
    }
    if (*written == paths.user) {
        return Ok{};
    }
    // A user entry outranks the machine-wide one just written; one that turns the
    // program off (or cannot be read) goes, so that the new entry takes effect.
    auto on = enabled_along(paths.in_order());
    if (on && *on) {
        return Ok{};
    }
    int code = remove_entry(paths.user);
    if (code != 0) {
        return unexpected(describe(paths.user, code));
    }
    return Ok{};
}

Expected<Ok, std::string> Autostart::disable() const {
    const auto paths = entry_paths(settings_);
    auto refused = remove_all(paths);
    if (!refused) {
        return unexpected(refused.error());
    }
    // What is left is in folders this process may not change: unless it already keeps
    // the program from starting, a hidden user entry outranks it.
    auto on = enabled_along(paths.in_order());
    if (on && !*on) {
        return Ok{};
    }
    return hide_for_user(settings_, paths.user, *refused);
}

Expected<bool, std::string> Autostart::is_enabled() const {
    return enabled_along(entry_paths(settings_).in_order());
}

Expected<fs::path, std::string> current_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return unexpected("the program's path is unknown: " + ec.message());
    }
    return path;
}

}  // namespace orvik::fw
