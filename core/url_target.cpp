/*
 * Turns a parsed URL into a connection target: TLS from the secure scheme of the given pair, host
 * and port with the scheme's default port, the Host header text, and the request target. It fails
 * for any other scheme or a missing host.
 */
#include "core/url_target.hpp"

namespace orvik::url_target {

Expected<Target, std::string> target_of(const boost::urls::url_view& url, Schemes schemes) {
    Target target;
    if (url.scheme_id() == schemes.secure) {
        target.tls = true;
    } else if (url.scheme_id() != schemes.plain) {
        return unexpected(std::string("unsupported URL scheme"));
    }
    target.host = url.host_address();
    if (!url.has_authority() || target.host.empty()) {
        return unexpected(std::string("URL has no host"));
    }
    target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
    target.host_port = std::string(url.encoded_host_and_port());
    target.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) {
        target.path += "?" + std::string(url.encoded_query());
    }
    return target;
}

}  // namespace orvik::url_target
