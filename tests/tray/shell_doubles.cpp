#include "tests/tray/shell_doubles.hpp"

#include "desktop/app.hpp"
#include "desktop/board.hpp"
#include "desktop/shared.hpp"

#include <cstdio>

namespace orvik::test {

ShellCalls& shell_calls() {
    static ShellCalls calls;
    return calls;
}

}  // namespace orvik::test

namespace orvik_desktop {

// Shows the main window when there is one, and tells the test.
void show_main_window(const orvik::fw::AppHandle& app) {
    if (auto window = app.get_window(kMainWindow)) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }
    ++orvik::test::shell_calls().shows;
    std::printf("shown\n");
    std::fflush(stdout);
}

// Records the link id that the open would show.
boost::asio::awaitable<void> open_board(orvik::fw::AppHandle app) {
    auto& shared = app.state<Shared>();
    auto guard = co_await shared.open_lock.lock();
    std::string id = shared.store.lock()->pairing.id;
    auto& calls = orvik::test::shell_calls();
    std::lock_guard lock(calls.mutex);
    calls.board_opens.push_back(id);
}

}  // namespace orvik_desktop
