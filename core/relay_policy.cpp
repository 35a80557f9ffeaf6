// The reconnect decisions of the relay loop.
#include "core/relay.hpp"

namespace orvik::relay {

// Stop ends the loop, ReconnectNow resets the attempts and reconnects at once, and Closed waits a
// back-off delay that starts over from attempt 0 when the session lasted at least
// long_connection_.
Reconnect ReconnectPolicy::after_session(SessionEnd end, Duration lasted, double r) {
    switch (end) {
        case SessionEnd::Stop:
            return Reconnect{Reconnect::Kind::Stop, {}};
        case SessionEnd::ReconnectNow:
            backoff_.set_attempt(0);
            return Reconnect{Reconnect::Kind::Now, {}};
        case SessionEnd::Closed:
            break;
    }
    // An attempt that lasted long enough counts as a success.
    if (lasted >= long_connection_) {
        backoff_.set_attempt(0);
    }
    return Reconnect{Reconnect::Kind::After, backoff_.next(r)};
}

// Only a vanished pairing stops; a changed one resets the attempts, and an elapsed wait keeps the
// count so the next failure waits longer.
Reconnect ReconnectPolicy::after_wait(WaitEnd end) {
    switch (end) {
        case WaitEnd::PairingGone:
            return Reconnect{Reconnect::Kind::Stop, {}};
        case WaitEnd::PairingChanged:
            backoff_.set_attempt(0);
            return Reconnect{Reconnect::Kind::Now, {}};
        case WaitEnd::Elapsed:
            break;
    }
    return Reconnect{Reconnect::Kind::Now, {}};
}

}  // namespace orvik::relay
