// Where to connect for a parsed URL: TLS or not, host and port, the Host header and the
// request target. Shared by the live reading (https/http) and the relay (wss/ws); each
// caller parses the text itself and words its own parse error.
#pragma once

#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <string>

#include "core/expected.hpp"

namespace orvik::url_target {

struct Target {
    bool tls = false;
    std::string host;       // name or address, without IPv6 brackets
    std::string port;       // explicit or the scheme's default
    std::string host_port;  // the Host header
    std::string path;       // path and query, "/" at least
};

// The scheme that runs over TLS (default port 443) and the one that does not (80).
struct Schemes {
    boost::urls::scheme secure;
    boost::urls::scheme plain;
};

inline constexpr Schemes web{boost::urls::scheme::https, boost::urls::scheme::http};
inline constexpr Schemes websocket{boost::urls::scheme::wss, boost::urls::scheme::ws};

// Fails with "unsupported URL scheme" for a scheme other than the two, and with
// "URL has no host" when the URL names no host.
Expected<Target, std::string> target_of(const boost::urls::url_view& url, Schemes schemes);

}  // namespace orvik::url_target
