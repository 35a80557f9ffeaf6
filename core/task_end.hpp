// One way to learn how a background task ended: every task spawned with co_spawn gets
// a completion handler made by `on_failure`, which hands the text of an escaped
// exception to the owner (who ends a session, logs it, or fails a test) and does
// nothing when the task returned normally.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvik {

// The description of a task's exception.
inline std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// A co_spawn completion handler that calls `failed(text)` when the task threw.
template <class F>
auto on_failure(F failed) {
    return [failed = std::move(failed)](const std::exception_ptr& error) mutable {
        if (error) {
            failed(exception_text(error));
        }
    };
}

}  // namespace orvik
