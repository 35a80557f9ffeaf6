// Stand-ins for the shell's parts that live elsewhere (showing the window, the board
// open), recording what the tray asked of them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::test {

struct ShellCalls {
    std::atomic<int> shows{0};
    std::mutex mutex;
    std::vector<std::string> board_opens;  // the link id each open found in the store

    std::vector<std::string> opens() {
        std::lock_guard lock(mutex);
        return board_opens;
    }
};

ShellCalls& shell_calls();

}  // namespace orvik::test
