// The board page's address and the URL parser in front of navigation.
#include "desktop/board.hpp"
#include "framework/url.hpp"

#include <gtest/gtest.h>

namespace orvik_desktop {
namespace {

// The link id appended unchanged after "/b/" in every expected address below.
constexpr std::string_view kId = "q3Z-_x0AbCdEfGhIjKlMnO";

// One relay address and the origin expected in front of "/b/<id>?pc=1".
struct BoardUrlCase {
    std::string relay;
    std::string expected;
};

TEST(BoardUrl, RewritesOnlyALeadingWebSocketScheme) {
    const std::string tail = "/b/" + std::string(kId) + "?pc=1";
    const BoardUrlCase cases[] = {
        {"wss://relay.example.com", "https://relay.example.com"},
        {"wss://relay.example.com:8443/base", "https://relay.example.com:8443/base"},
        {"ws://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"ws://h/p?q=wss://x", "http://h/p?q=wss://x"},
        {"wss://wss://x", "https://wss://x"},
        {"ws://", "http://"},
        {"wss://", "https://"},
        {"WSS://relay.example.com", "WSS://relay.example.com"},
        {"Ws://relay.example.com", "Ws://relay.example.com"},
        {"https://relay.example.com", "https://relay.example.com"},
        {"http://relay.example.com", "http://relay.example.com"},
        {"ftp://relay.example.com", "ftp://relay.example.com"},
        {"wss:/x", "wss:/x"},
        {"ws:/x", "ws:/x"},
        {" ws://x", " ws://x"},
        {"ws:/", "ws:/"},
        {"ws", "ws"},
        {"", ""},
    };
    // A fresh Config per case, so only relay_url differs between cases.
    for (const auto& c : cases) {
        orvik::Config config;
        config.relay_url = c.relay;
        EXPECT_EQ(board_url(config, kId), c.expected + tail) << "relay \"" << c.relay << "\"";
    }
}

// The id is not percent-encoded: "a%2F b" keeps both its escape and its space.
TEST(BoardUrl, CopiesTheIdAsItIs) {
    orvik::Config config;
    config.relay_url = "ws://h";
    EXPECT_EQ(board_url(config, "a%2F b"), "http://h/b/a%2F b?pc=1");
}

// An expected nullopt means parse_url rejects the input.
struct ParseCase {
    std::string_view input;
    std::optional<std::string> expected;
};

TEST(ParseUrl, TrimsDropsTabsAndNewlinesAndLowersTheScheme) {
    using namespace std::string_view_literals;
    const ParseCase cases[] = {
        {"https://relay.example.com/b/x?pc=1", "https://relay.example.com/b/x?pc=1"},
        {"http://127.0.0.1:8080/b/x?pc=1", "http://127.0.0.1:8080/b/x?pc=1"},
        {"  https://h/x \n", "https://h/x"},
        {"\x01\x1fhttps://h/x\x1f ", "https://h/x"},
        {"\0https://h/x\0"sv, "https://h/x"},
        {"ht\ttp://h/\nx\r", "http://h/x"},
        {"HTTPS://h/x", "https://h/x"},
        {"WsS://h", "wss://h"},
        {"https://updates.example.com/latest.json?v=1#top",
         "https://updates.example.com/latest.json?v=1#top"},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"relay.example.com/b/x", std::nullopt},
        {"/b/x?pc=1", std::nullopt},
        {"1http://h/", std::nullopt},
        {"ht tp://h/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::fw::parse_url(c.input), c.expected) << "input \"" << c.input << "\"";
    }
}

}  // namespace
}  // namespace orvik_desktop
