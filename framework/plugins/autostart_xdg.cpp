// Start at login on Linux: an XDG autostart entry "<name>.desktop", machine-wide in the
// first $XDG_CONFIG_DIRS folder's "autostart" when that may be written, else in the
// user's $XDG_CONFIG_HOME/autostart. The user's entry wins over machine-wide ones.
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

// The machine-wide folders in order of preference; only the first is written.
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

std::string file_name(const AutostartSettings& settings) {
    return settings.app_name + ".desktop";
}

}  // namespace

Expected<Ok, std::string> Autostart::enable() const {
    auto text = autostart_entry(settings_);
    if (!text) {
        return unexpected(text.error());
    }
    auto machine = machine_folders().front() / file_name(settings_);
    int code = write_atomically(machine, *text);
    if (code == 0) {
        return Ok{};
    }
    if (!access_refused(code)) {
        return unexpected(describe(machine, code));
    }
    auto user = user_folder() / file_name(settings_);
    code = write_atomically(user, *text);
    if (code != 0) {
        return unexpected(describe(user, code));
    }
    return Ok{};
}

Expected<Ok, std::string> Autostart::disable() const {
    auto machine = machine_folders().front() / file_name(settings_);
    int code = remove_entry(machine);
    if (code != 0 && !access_refused(code)) {
        return unexpected(describe(machine, code));
    }
    auto user = user_folder() / file_name(settings_);
    code = remove_entry(user);
    if (code != 0) {
        return unexpected(describe(user, code));
    }
    return Ok{};
}

Expected<bool, std::string> Autostart::is_enabled() const {
    std::vector<fs::path> candidates{user_folder() / file_name(settings_)};
    for (const auto& folder : machine_folders()) {
        candidates.push_back(folder / file_name(settings_));
    }
    for (const auto& path : candidates) {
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

Expected<fs::path, std::string> current_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return unexpected("the program's path is unknown: " + ec.message());
    }
    return path;
}

}  // namespace orvik::fw
