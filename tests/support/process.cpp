/*
 * Starts child programs on pipes and reads their output line by line. ChildProcess forks, and
 * before exec the child ties its life to the parent with a death signal; the parent keeps the read
 * end of the child's stdout and the write end of its stdin, buffering partial output until a line
 * feed. Peer runs a Python peer through ChildProcess, takes its first line as the port, then lets
 * a reader thread append each later line to a mutex-guarded list and wake waiters. command and
 * await_line share one cursor, so each reads on past what the previous call consumed.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace orvik::test {

namespace {

std::vector<std::string> peer_argv(const std::string& script, std::vector<std::string> args) {
    // -u makes Python unbuffered, so each printed line reaches the pipe at once.
    std::vector<std::string> argv{ORVIK_PYTHON, "-u", std::string(ORVIK_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(char* const* args, int in_fd, int out_fd, pid_t parent) {
    // End with the test process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child exits
    // instead.
    if (getppid() != parent) {
        _exit(127);
    }
    // dup2 copies drop close-on-exec, so only fds 0 and 1 survive exec; all pipe ends were opened
    // close-on-exec.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    execv(args[0], args);
    // execv returns only on failure.
    _exit(127);
}

}  // namespace

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps, so a prefix longer than the text never matches, and an empty prefix matches
    // everything.
    return text.substr(0, prefix.size()) == prefix;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, where an open write end would
    // stop EOF from ever arriving.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers refer to argv's strings, which stay valid through fork and exec.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // Taken before fork for the child's parent check.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        become(args.data(), in[0], out[1], parent);
    }
    // Closing the child's ends lets reads on out_fd_ see EOF once the child exits.
    close(out[1]);
    close(in[0]);
    out_fd_ = out[0];
    in_fd_ = in[1];
    if (pid_ < 0) {
        throw std::runtime_error("could not start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    kill();
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
    }
}

// SIGKILL, then reaping; setting pid_ to -1 makes later calls do nothing.
void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// A buffered line is returned first; for example, buffer "12\nab" gives "12" and keeps "ab".
// Otherwise it polls for the remaining time; a poll timeout loops back to the deadline check. EOF
// or a read error returns absent and leaves any partial line in the buffer.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd pfd{out_fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const auto got = read(out_fd_, chunk, sizeof chunk);
        if (got <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Loops over partial writes and stops silently at the first failed write.
void ChildProcess::write_line(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = write(in_fd_, data.data() + done, data.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Waits 20 s for the port line; std::stoi throws if that line is not a number. Without a port,
// ended_ is set and no reader starts, so wait_for returns at once with nothing.
Peer::Peer(const std::string& script, std::vector<std::string> args)
    : process_(peer_argv(script, std::move(args))) {
    const auto line = process_.read_line(std::chrono::seconds(20));
    if (!line) {
        ADD_FAILURE() << "peer " << script << " did not announce its port";
        ended_ = true;
        return;
    }
    port = std::stoi(*line);
    // Started only after the port line, so read_line is never used from two threads at once.
    reader_ = std::thread([this] { collect(); });
}

Peer::~Peer() {
    kill();
}

void Peer::kill() {
    process_.kill();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Peer::collect() {
    for (;;) {
        // One-hour timeout per line; EOF after kill, or a timeout, ends the thread, and waiters
        // are woken with ended_ set.
        auto line = process_.read_line(std::chrono::seconds(3600));
        std::lock_guard lock(mutex_);
        if (!line) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        lines_.push_back(std::move(*line));
        changed_.notify_all();
    }
}

std::optional<std::size_t> Peer::wait_for(const Match& match, std::size_t from,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    std::size_t checked = from;
    // checked persists across wakeups, so each line is tested once. The wait ends on a match or
    // when the peer has ended; on timeout, found stays empty.
    changed_.wait_for(lock, timeout, [&] {
        for (; checked < lines_.size(); ++checked) {
            if (match(lines_[checked])) {
                found = checked;
                return true;
            }
        }
        return ended_;
    });
    return found;
}

void Peer::command(const std::string& text, std::chrono::milliseconds timeout) {
    // Taken before writing, so a fast acknowledgement cannot be missed.
    const std::size_t from = count();
    process_.write_line(text);
    const std::string ok = "ok " + text;
    const std::string unknown = "unknown " + text;
    const auto at =
        wait_for([&](const std::string& l) { return l == ok || l == unknown; }, from, timeout);
    if (!at) {
        ADD_FAILURE() << "no acknowledgement of \"" << text << "\"";
        return;
    }
    std::lock_guard lock(mutex_);
    if (lines_[*at] == unknown) {
        ADD_FAILURE() << "the peer does not know \"" << text << "\"";
    }
    // std::max keeps the cursor from moving back past lines that await_line has already consumed.
    cursor_ = std::max(cursor_, *at + 1);
}

std::string Peer::await_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex_);
        from = cursor_;
    }
    const auto at =
        wait_for([&](const std::string& l) { return starts_with(l, prefix); }, from, timeout);
    // On failure the cursor stays where it was.
    if (!at) {
        ADD_FAILURE() << "no peer line starting with \"" << prefix << "\"";
        return {};
    }
    std::lock_guard lock(mutex_);
    cursor_ = *at + 1;
    return lines_[*at];
}

std::vector<std::string> Peer::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t Peer::count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

}  // namespace orvik::test
