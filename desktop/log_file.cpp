#include "desktop/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/log.hpp"

namespace orvik_desktop {
namespace {

constexpr std::string_view log_file_name = "orvik.log";

// Writes each formatted line to an open file with one write of the whole line, under
// the sink's mutex, so that lines from different threads never interleave. Nothing is
// buffered in the program.
class LineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LineFileSink(int fd) : fd_(fd) {}
    LineFileSink(const LineFileSink&) = delete;
    LineFileSink& operator=(const LineFileSink&) = delete;
    ~LineFileSink() override { ::close(fd_); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        write_line(std::string_view(line.data(), line.size()));
    }
    void flush_() override {}

  private:
    // A failed write loses the rest of the line; a short write goes on with the rest.
    void write_line(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_;
};

// Opens the log file for writing only, appending or emptied; -1 when it cannot be opened.
int open_log_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    const bool empty_it = !ec && size > LOG_SIZE_LIMIT;
    const int mode = empty_it ? O_TRUNC : O_APPEND;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
}

}  // namespace

void init_logging(const std::filesystem::path& data_folder) {
    const int fd = open_log_file(data_folder / log_file_name);
    if (fd < 0) {
        return;
    }
    auto sink = std::make_shared<LineFileSink>(fd);
    sink->set_level(spdlog::level::info);
    sink->set_formatter(std::make_unique<orvik::log::LineFormatter>());
    // A second installation is refused; this sink, and with it the file, is dropped.
    orvik::log::install_sink(std::move(sink));
}

}  // namespace orvik_desktop
