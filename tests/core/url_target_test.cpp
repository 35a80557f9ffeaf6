// Connection targets of the live reading's and the relay's URLs.
#include "core/url_target.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace orvik::url_target {
namespace {

// One expected result per URL: schemes picks the accepted family, web for http/https or websocket
// for ws/wss, and port and host_port are compared as text.
struct Case {
    const char* url;
    Schemes schemes;
    bool tls;
    const char* host;
    const char* port;
    const char* host_port;
    const char* path;
};

// Without an explicit port the scheme's default is used, 80 for http and 443 for https and wss,
// and host_port then omits it. An IPv6 host comes back bare in host but bracketed in host_port. An
// empty path becomes "/", a query stays part of path, and the scheme matches without regard to
// case.
TEST(UrlTarget, ReadsWhereToConnect) {
    const Case cases[] = {
        {"https://127.0.0.1:2999/liveclientdata/allgamedata", web, true, "127.0.0.1", "2999",
         "127.0.0.1:2999", "/liveclientdata/allgamedata"},
        {"http://example.test", web, false, "example.test", "80", "example.test", "/"},
        {"https://example.test/a?b=1&c", web, true, "example.test", "443", "example.test",
         "/a?b=1&c"},
        {"wss://relay.example.test/ws/pc/abc", websocket, true, "relay.example.test", "443",
         "relay.example.test", "/ws/pc/abc"},
        {"ws://[::1]:8080/ws/pc/x", websocket, false, "::1", "8080", "[::1]:8080", "/ws/pc/x"},
        {"WSS://relay.example.test", websocket, true, "relay.example.test", "443",
         "relay.example.test", "/"},
    };
    for (const Case& c : cases) {
        const auto url = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(url) << c.url;
        const auto target = target_of(*url, c.schemes);
        ASSERT_TRUE(target) << c.url << ": " << target.error();
        EXPECT_EQ(target->tls, c.tls) << c.url;
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        EXPECT_EQ(target->host_port, c.host_port) << c.url;
        EXPECT_EQ(target->path, c.path) << c.url;
    }
}

TEST(UrlTarget, RefusesOtherSchemesAndMissingHosts) {
    const struct {
        const char* url;
        Schemes schemes;
        const char* error;
    } cases[] = {
        {"wss://relay.example.test", web, "unsupported URL scheme"},
        {"https://127.0.0.1:2999/", websocket, "unsupported URL scheme"},
        {"ftp://example.test/", web, "unsupported URL scheme"},
        {"https:/no/authority", web, "URL has no host"},
        {"ws:///ws/pc/x", websocket, "URL has no host"},
    };
    for (const auto& c : cases) {
        const auto url = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(url) << c.url;
        const auto target = target_of(*url, c.schemes);
        ASSERT_FALSE(target) << c.url;
        EXPECT_EQ(target.error(), c.error) << c.url;
    }
}

}  // namespace
}  // namespace orvik::url_target
