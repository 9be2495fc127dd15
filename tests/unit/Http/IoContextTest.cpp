// The front end's I/O contexts are run by one thread each: a second thread that runs one ends
// the process, since the connections on it have no strand; the same thread may run it again.
#include "Http/IoContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(IoContext, TheSameThreadMayRunItAgain) {
    Http::IoContext ioc;
    int ran = 0;
    net::post(ioc, [&] { ++ran; });
    ioc.Run();
    ioc.restart();
    net::post(ioc, [&] { ++ran; });
    ioc.Run();
    EXPECT_EQ(ran, 2);
}

TEST(IoContextDeathTest, ASecondThreadThatRunsItEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Http::IoContext ioc;
            auto guard = net::make_work_guard(ioc);
            std::atomic<bool> running{false};
            net::post(ioc, [&] { running = true; });
            std::thread first([&] { ioc.Run(); });
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!running && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ioc.Run();  // never returns: the process ends here
            guard.reset();
            ioc.stop();
            first.join();
        },
        "");
}

}  // namespace
