#include "support/RecordingSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using mvtest::RecordingSession;
using mvtest::SessionOptions;
using Messages = std::vector<std::string>;

// The tests that assert what a session was sent rely on what it keeps: the seam drops writes
// after close, a session that keeps them lets a test see such a write, and a session that
// records nothing stays small under fuzzing and load.
TEST(RecordingSessionTest, WhatIsKept) {
    struct Case {
        const char* name;
        SessionOptions options;
        Messages kept;
        int closes;
    };
    const Case kCases[] = {
        {"by default, until the first close", {}, {"{\"a\":1}", ""}, 2},
        {"after a close too", {.keep_after_close = true}, {"{\"a\":1}", "", "late", "later"}, 2},
        {"nothing", {.record = false}, {}, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingSession s(c.options);
        s.write("{\"a\":1}");
        s.write("");
        EXPECT_FALSE(s.Closed());
        s.close();
        s.write("late");
        s.close();
        s.write("later");
        EXPECT_EQ(s.Written(), c.kept);
        EXPECT_EQ(s.Closes(), c.closes);
        EXPECT_TRUE(s.Closed());
    }
}

TEST(RecordingSessionTest, PeerAndTakingInTurns) {
    RecordingSession plain;
    EXPECT_EQ(plain.client_ip(), "127.0.0.1");
    EXPECT_EQ(plain.client_port(), "40000");
    RecordingSession other("10.1.2.3");
    EXPECT_EQ(other.client_ip(), "10.1.2.3");
    RecordingSession anonymous(SessionOptions{.ip = "", .port = ""});
    EXPECT_EQ(anonymous.client_ip() + anonymous.client_port(), "");

    plain.write("a");
    plain.write("b");
    EXPECT_EQ(plain.Take(), (Messages{"a", "b"}));
    EXPECT_EQ(plain.Take(), Messages{});
    plain.write("c");
    EXPECT_EQ(plain.Take(), Messages{"c"});
    EXPECT_EQ(plain.Written(), (Messages{"a", "b", "c"}));
}

// The core writes from its own threads; a test waits for what it expects without sleeping.
TEST(RecordingSessionTest, WaitForSeesWritesOfOtherThreads) {
    auto s = std::make_shared<RecordingSession>();
    std::thread writer([s] {
        for (int i = 0; i < 100; ++i) s->write(std::to_string(i));
    });
    EXPECT_TRUE(s->WaitFor([](const Messages& m) { return m.size() == 100 && m.back() == "99"; },
                           std::chrono::seconds(10)));
    writer.join();
    EXPECT_FALSE(
        s->WaitFor([](const Messages& m) { return m.size() > 100; }, std::chrono::milliseconds(1)));
}

}  // namespace
