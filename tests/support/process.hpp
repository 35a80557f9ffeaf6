// Test peers and other child processes of a test.
//
// ChildProcess starts a program with its standard input and output on pipes; the kernel
// ends it when the test process ends (even by a crash), and it is killed when the object
// goes. Peer starts a Python test peer from tests/peers (line protocol: peer_base.py),
// reads the port it announces, collects every later line on a reader thread, and sends
// commands that it waits to see acknowledged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::test {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's standard output, without its line feed; absent on
    // end of output or when nothing arrives within `timeout`.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Writes one line to the child's standard input.
    void write_line(const std::string& line);

    pid_t pid() const { return pid_; }
    void kill();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffer_;
};

bool starts_with(std::string_view text, std::string_view prefix);

class Peer {
  public:
    using Match = std::function<bool(const std::string&)>;

    int port = 0;  // the port the peer announced

    // Starts tests/peers/`script` with `args` and waits for its port; fails the current
    // test when it does not come.
    explicit Peer(const std::string& script, std::vector<std::string> args = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends a command and waits until the peer acknowledges it with "ok <command>";
    // fails the current test when the peer reports it unknown or stays silent.
    void command(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The position of the first line at or after `from` that satisfies `match`; absent
    // when none comes within `timeout` or the peer has ended.
    std::optional<std::size_t> wait_for(
        const Match& match, std::size_t from = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Reads on from where the last await_line or command stopped: the first later line
    // that starts with `prefix`; empty (and a test failure) when none comes in time.
    std::string await_line(const std::string& prefix,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> lines();
    std::size_t count();
    pid_t pid() const { return process_.pid(); }
    void kill();

  private:
    void collect();

    ChildProcess process_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::size_t cursor_ = 0;
    std::thread reader_;
};

}  // namespace orvik::test
