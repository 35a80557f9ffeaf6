// A child process for tests (a test peer): started with arguments, its standard output
// read line by line, killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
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

    void kill();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffer_;
};

// Starts a Python test peer from tests/peers and waits for its first line, which
// peers use to announce their port. Fails the current test when it does not come.
struct Peer {
    explicit Peer(const std::string& script, std::vector<std::string> args = {});
    ChildProcess process;
    int port = 0;
};

}  // namespace orvik::test
