#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "core/lib.hpp"
#include "tests/support/process.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class PageReachable : public ::testing::Test {
  protected:
    bool probe(const std::string& path) {
        const auto url = "http://127.0.0.1:" + std::to_string(peer.port) + path;
        return boost::asio::co_spawn(pool, page_reachable(url), boost::asio::use_future).get();
    }
    test::Peer peer{"http_peer.py"};
    boost::asio::thread_pool pool{2};
};

TEST_F(PageReachable, AnswersByFinalStatus) {
    struct Case {
        const char* path;
        bool reachable;
    };
    // /redirect/10 must still be reachable while /redirect/11 is not, which fixes how many
    // redirects page_reachable may follow.
    const Case cases[] = {
        {"/status/200", true},  {"/status/204", true},   {"/status/299", true},
        {"/status/404", false}, {"/status/500", false},  {"/redirect/1", true},
        {"/redirect/10", true}, {"/redirect/11", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe(c.path), c.reachable) << c.path;
    }
}

// The final answer is judged as soon as its headers are in: these bodies come 8 s late,
// after the 6 s time-out, so waiting for them would answer false, and only after 6 s.
TEST_F(PageReachable, JudgedAtTheFinalAnswersHeadersWithoutWaitingForTheBody) {
    struct Case {
        const char* path;
        bool reachable;
    };
    const Case cases[] = {
        {"/held/200", true},
        {"/held/404", false},
        {"/redirect/1/held/200", true},
        {"/redirect/3/held/204", true},
        {"/redirect/1/held/404", false},
        {"/interim/200", true},  // an interim 103 answer is not the final one
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(c.path), c.reachable) << c.path;
        // Three seconds is far below both the 8 s body delay and the 6 s time-out, so a pass shows
        // the verdict was taken from the headers.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.path;
    }
}

TEST_F(PageReachable, BadUrlAndRefusedConnectionAreUnreachable) {
    EXPECT_FALSE(
        boost::asio::co_spawn(pool, page_reachable("not a url"), boost::asio::use_future).get());
    EXPECT_FALSE(
        boost::asio::co_spawn(pool, page_reachable("http://127.0.0.1:1/"), boost::asio::use_future)
            .get());
}

TEST_F(PageReachable, SilentServerGivesUpAfterAboutSixSeconds) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe("/silent"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The 5.9 s lower bound allows for timer granularity just under the six-second limit; the 12 s
    // upper bound fails if the time-out ran twice.
    EXPECT_GE(took, 5900ms);
    EXPECT_LT(took, 12s);
}

TEST_F(PageReachable, LargeBodyIsNotDownloaded) {
    EXPECT_TRUE(probe("/large"));
    // The peer reports how many bytes of the large body it managed to send; this waits up to 20 s
    // for that line.
    const auto line = peer.await_line("large sent ", 20s);
    ASSERT_FALSE(line.empty());
    const auto sent = std::stoll(line.substr(std::string("large sent ").size()));
    // Under 16 MiB leaves room for socket buffers while still showing the client stopped reading
    // early.
    EXPECT_LT(sent, 16LL * 1024 * 1024);  // far below the 64 MiB body
}

}  // namespace
}  // namespace orvik
