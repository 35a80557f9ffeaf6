// Linux: the package is the new executable; it replaces the running one in one rename.
#include "framework/plugins/updater_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvik::fw::updater_backend {

namespace fs = std::filesystem;

namespace {

std::string os_error() {
    // Reads errno at the moment of the call, so it is only meaningful right after the failing
    // system call.
    return std::generic_category().message(errno);
}

Expected<fs::path, std::string> running_executable() {
    std::error_code ec;
    // The link names the running executable's file. rename replaces that directory entry, while
    // the running process keeps its open file.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return unexpected("could not find the running executable: " + ec.message());
    }
    return path;
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may write fewer bytes than asked. The loop writes the rest, retries on EINTR, and
        // fails on any other error or on a zero return.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A scratch file beside the target, removed unless it was renamed.
class ScratchFile {
  public:
    // The scratch file sits in the target's folder, so the rename stays on one file system. For
    // example, /usr/bin/app gives /usr/bin/.app.update-XXXXXX; mkstemp replaces the Xs in path_
    // itself, so path_ then holds the real name.
    explicit ScratchFile(const fs::path& target)
        : path_((target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX"))
                    .string()) {
        fd_ = ::mkstemp(path_.data());
        created_ = fd_ >= 0;
    }
    ~ScratchFile() {
        close();
        // Deleted only if mkstemp created the file and keep was never called; after a successful
        // rename, the name no longer exists apart from the target.
        if (created_ && !kept_) {
            ::unlink(path_.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool created() const { return created_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool close() {
        if (fd_ < 0) {
            return true;
        }
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
};

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

Expected<Ok, std::string> install_package(std::string_view bytes,
                                          const std::string& /*install_mode*/,
                                          const fs::path& target_override) {
    auto target = target_override.empty() ? running_executable() : target_override;
    if (!target) {
        return unexpected(std::move(target.error()));
    }
    const auto failed = [&](std::string_view step) {
        return unexpected(fmt::format("could not {} the update beside {}: {}", step,
                                      target->string(), os_error()));
    };
    ScratchFile scratch(*target);
    if (!scratch.created()) {
        return failed("write");
    }
    if (!write_all(scratch.fd(), bytes)) {
        return failed("write");
    }
    if (::fchmod(scratch.fd(), 0755) != 0) {
        return failed("make executable");
    }
    // fsync comes before the rename so the new contents reach the disk before the target name
    // points at them; a failed close also counts as a failed write.
    if (::fsync(scratch.fd()) != 0 || !scratch.close()) {
        return failed("write");
    }
    // rename swaps the target in one step, so a process opening the path gets either the old file
    // or the new one.
    if (::rename(scratch.path().c_str(), target->c_str()) != 0) {
        return failed("move");
    }
    scratch.keep();
    return Ok{};
}

}  // namespace orvik::fw::updater_backend
