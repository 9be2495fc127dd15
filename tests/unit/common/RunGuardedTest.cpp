/*
 * Runs callables that return, throw a standard exception or throw something else through the
 * guard, and checks its result and the one line it logs.
 */
#include "common/RunGuarded.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/LogCapture.h"

namespace {

TEST(RunGuardedTest, CatchesAndLogsWhatEscapes) {
    struct Case {
        const char* name;
        std::function<void()> fn;
        bool ok;
        const char* line;  // expected on the "Error" logger, or empty
    };
    const Case kCases[] = {
        {"returns", [] {}, true, ""},
        {"std exception", [] { throw std::runtime_error("disk gone"); }, false,
         "mail queue failed: disk gone\n"},
        {"anything else", [] { throw 42; }, false, "mail queue failed: unknown exception\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the exact comparison below sees only this case's output and
        // also catches a second line.
        mvtest::LogCapture logs;
        EXPECT_EQ(Common::RunGuarded("mail queue", c.fn), c.ok);
        EXPECT_EQ(logs.Error(), c.line);
        EXPECT_EQ(logs.System(), "");
    }
}

}  // namespace
