/*
 * Races an asynchronous timer against settle() through one shared atomic verdict: whichever first
 * swaps it away from Pending decides the outcome, and on_time_out runs only when the timer wins.
 */
#include "core/watchdog.hpp"

namespace orvik {

Watchdog::Watchdog(const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::time_point deadline,
                   std::function<void()> on_time_out)
    : timer_(executor, deadline),
      verdict_(std::make_shared<std::atomic<Verdict>>(Verdict::Pending)) {
    timer_.async_wait([verdict = verdict_,
                       on_time_out = std::move(on_time_out)](const boost::system::error_code& ec) {
        auto pending = Verdict::Pending;
        // A cancelled wait, as from the destructor, carries an error and never fires; the captured
        // shared_ptr keeps the verdict alive even after the Watchdog is gone.
        if (!ec && verdict->compare_exchange_strong(pending, Verdict::TimedOut)) {
            on_time_out();
        }
    });
}

Watchdog::~Watchdog() {
    timer_.cancel();
}

bool Watchdog::settle() {
    auto seen = Verdict::Pending;
    // A second settle() finds Ended and still returns true; only TimedOut gives false.
    return verdict_->compare_exchange_strong(seen, Verdict::Ended) || seen == Verdict::Ended;
}

}  // namespace orvik
