/*
 * Checks that a log capture collects what code writes through loggers fetched by name, and gives
 * it back as lines, as one text or per logger. Each test builds the capture before anything logs,
 * because the named loggers are there to be fetched only during its lifetime. The cases cover line
 * prefixes and the level threshold, then counting and emptying, and last, reading while two
 * threads write.
 */
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using mvtest::LinePrefix;
using mvtest::LogCapture;
using Lines = std::vector<std::string>;

// Objects fetch their loggers by name when they log.
void LogOnBoth() {
    spdlog::get("System")->info("started {}", 1);
    spdlog::get("Error")->error("failed {}", 2);
    spdlog::get("System")->debug("detail");
}

TEST(LogCaptureTest, LineForms) {
    struct Case {
        const char* name;
        mvtest::LogOptions options;
        Lines lines;
        std::string system, error;
    };
    const Case kCases[] = {
        {"message alone",
         {},
         {"started 1", "failed 2", "detail"},
         "started 1\ndetail\n",
         "failed 2\n"},
        {"level first",
         {.prefix = LinePrefix::Level},
         {"info started 1", "error failed 2", "debug detail"},
         "info started 1\ndebug detail\n",
         "error failed 2\n"},
        {"logger and level first",
         {.prefix = LinePrefix::LoggerAndLevel},
         {"System info started 1", "Error error failed 2", "System debug detail"},
         "System info started 1\nSystem debug detail\n",
         "Error error failed 2\n"},
        {"from info up",
         {.level = spdlog::level::info},
         {"started 1", "failed 2"},
         "started 1\n",
         "failed 2\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so neither lines nor options carry over to the next; LogOnBoth
        // would dereference a null logger without it.
        LogCapture logs(c.options);
        LogOnBoth();
        EXPECT_EQ(logs.Lines(), c.lines);
        EXPECT_EQ(logs.System(), c.system);
        EXPECT_EQ(logs.Error(), c.error);
        std::string text;
        // The joined text keeps the order of logging across both loggers: the first case gives
        // "started 1\nfailed 2\ndetail\n", while System() skips the middle line.
        for (const std::string& l : c.lines) text += l + "\n";
        EXPECT_EQ(logs.Text(), text);
    }
}

TEST(LogCaptureTest, CountingTakingAndEnd) {
    {
        LogCapture errors({.loggers = {"Error"}});
        EXPECT_EQ(spdlog::get("System"), nullptr) << "only the loggers asked for";
        spdlog::get("Error")->error("a b a");
        spdlog::get("Error")->error("b");
        EXPECT_EQ(errors.Count("a"), 1u);  // lines
        EXPECT_EQ(errors.Count("b"), 2u);
        EXPECT_EQ(mvtest::CountOf(errors.Text(), "a"), 2u);  // occurrences
        EXPECT_EQ(mvtest::CountOf(errors.Text(), "b\n"), 1u);
        // An empty needle counts as zero, though a plain search would find it at every position.
        EXPECT_EQ(mvtest::CountOf(errors.Text(), ""), 0u);
        EXPECT_TRUE(errors.Contains("a b"));
        EXPECT_EQ(errors.Take(), "a b a\nb\n");
        // Take empties the capture, so a second call finds nothing and the later "c" stands alone.
        EXPECT_EQ(errors.Take(), "");
        spdlog::get("Error")->error("c");
        EXPECT_EQ(errors.Lines(), Lines{"c"});
    }
    EXPECT_EQ(spdlog::get("Error"), nullptr) << "dropped at the end";
}

// Lines of other threads, on both loggers at once, read while they are being logged.
TEST(LogCaptureTest, ReadWhileOtherThreadsLog) {
    LogCapture logs({.prefix = LinePrefix::LoggerAndLevel});
    constexpr int kLines = 2000;
    auto run = [](const char* logger) {
        return std::thread([logger] {
            auto log = spdlog::get(logger);
            for (int i = 0; i < kLines; ++i) log->warn("{}", i);
        });
    };
    std::thread system = run("System");
    std::thread error = run("Error");
    size_t seen = 0;
    // Polls until all 4000 lines are in; the count may stand still between reads but must not
    // fall.
    while (seen < 2 * kLines) {
        const size_t now = logs.Lines().size();
        EXPECT_GE(now, seen);
        seen = now;
        // The result is dropped: the call only makes building the text overlap with the writers
        // too.
        logs.Text();
    }
    system.join();
    error.join();
    // How the two threads interleave is not fixed, but each logger has a single writer, so its own
    // lines must run from 0 to 1999 in order.
    for (const char* logger : {"System", "Error"}) {
        std::string expected;
        for (int i = 0; i < kLines; ++i) {
            expected += std::string(logger) + " warning " + std::to_string(i) + "\n";
        }
        EXPECT_EQ(logs.Text(logger), expected) << logger;
    }
}

}  // namespace
