/*
 * Checks, against one fixed moment, which window of a schedule is open and which entry a listing
 * shows. Both functions under test take that moment as an argument, so the tests read no clock and
 * each case is a row of plain numbers. An entry holds a start, a mask of weekdays and a length in
 * seconds: with a zero mask the start is an absolute time, otherwise only its time of day counts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "processor/conference/ConferenceSchedule.h"

namespace {

using Processor::ChooseListedSchedule;
using Processor::FindActiveScheduleWindow;
using Processor::ListedSchedule;
using Processor::ScheduleEntry;
using Processor::TimeWindow;

// Schedules are read in local time: the tests pin it to UTC.
class ConferenceSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        // tzset makes the C library take up the new TZ value; localtime_r is not bound to reread
        // it by itself.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Monday 2026-01-05 12:00:00 UTC.
constexpr int64_t kMondayNoon = 1767614400;
constexpr int64_t kDay = 86400;
// Bit n stands for weekday n counted from Sunday as 0, the numbering of tm_wday.
constexpr uint32_t kMonday = 1u << 1;
constexpr uint32_t kSunday = 1u << 0;
constexpr uint32_t kTuesday = 1u << 2;

TEST_F(ConferenceSchedule, ActiveWindow) {
    struct Case {
        const char* name;
        std::vector<ScheduleEntry> entries;
        // An empty window means that nothing is open. The end is start plus length: begun 60 s ago
        // for 3600 s gives noon + 3540.
        TimeWindow expected;
    };
    const Case kCases[] = {
        {"none", {}, {}},
        {"one-time, open now",
         {{kMondayNoon - 60, 0, 3600}},
         {kMondayNoon - 60, kMondayNoon + 3540}},
        {"one-time, ended", {{kMondayNoon - 3600, 0, 3600}}, {}},
        {"one-time, not begun", {{kMondayNoon + 1, 0, 3600}}, {}},
        {"no length never opens", {{kMondayNoon - 60, 0, 0}}, {}},
        // 11:30 on Mondays for an hour; the date part of the stored value does not count.
        {"weekly today", {{41400, kMonday, 3600}}, {kMondayNoon - 1800, kMondayNoon + 1800}},
        {"weekly, other day", {{41400, kTuesday, 3600}}, {}},
        // Sunday 23:00 for 14 hours is still open on Monday at noon.
        {"weekly from yesterday",
         {{82800, kSunday, 14 * 3600}},
         {kMondayNoon - 13 * 3600, kMondayNoon + 3600}},
        {"first matching entry wins",
         {{kMondayNoon - 600, 0, 3600}, {41400, kMonday, 3600}},
         {kMondayNoon - 600, kMondayNoon + 3000}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindActiveScheduleWindow(c.entries, kMondayNoon), c.expected);
    }
}

TEST_F(ConferenceSchedule, ListedNextStart) {
    struct Case {
        const char* name;
        std::vector<ScheduleEntry> entries;
        // The fourth value is the next start, 0 when there is none. A weekly entry is still listed
        // then, with its own values, while a one-time entry in the past gives an empty result.
        ListedSchedule expected;
    };
    // Tuesday 10:00: a day after noon less two hours, to match the stored 36000 s.
    const int64_t tomorrow10 = kMondayNoon + kDay - 2 * 3600;
    const Case kCases[] = {
        {"none", {}, {}},
        {"one-time in the past", {{kMondayNoon - 10, 0, 60}}, {}},
        {"one-time ahead",
         {{kMondayNoon + 60, 0, 600}},
         {kMondayNoon + 60, 0, 600, kMondayNoon + 60}},
        {"weekly without a day keeps its values", {{36000, 0x80, 3600}}, {36000, 0x80, 3600, 0}},
        {"weekly tomorrow", {{36000, kTuesday, 3600}}, {36000, kTuesday, 3600, tomorrow10}},
        // Today's 10:00 has passed and next Monday lies beyond the seven days looked at.
        {"weekly today, passed", {{36000, kMonday, 60}}, {36000, kMonday, 60, 0}},
        {"weekly today, ahead", {{46800, kMonday, 60}}, {46800, kMonday, 60, kMondayNoon + 3600}},
        {"one-time later today beats weekly tomorrow",
         {{36000, kTuesday, 3600}, {kMondayNoon + 3600, 0, 60}},
         {kMondayNoon + 3600, 0, 60, kMondayNoon + 3600}},
        {"weekly tomorrow beats one-time in two days",
         {{36000, kTuesday, 3600}, {kMondayNoon + 2 * kDay, 0, 60}},
         {36000, kTuesday, 3600, tomorrow10}},
        {"a tie keeps the earlier entry",
         {{36000, kTuesday, 60}, {36000 + 7 * kDay, kTuesday, 120}},
         {36000, kTuesday, 60, tomorrow10}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseListedSchedule(c.entries, kMondayNoon), c.expected);
    }
}

}  // namespace
