#pragma once

#include <cstdint>
#include <vector>

// Schedule entries of a stored conference and what they mean at an instant: the window that is
// open now (joins) and the next start (conference lists). A weekly entry keeps only the time of
// day of its start, read in UTC and applied as local wall-clock time on each chosen weekday
// (bit n of the mask: weekday n, Sunday 0). Local time is the process's time zone.
namespace Processor {

struct ScheduleEntry {
    int64_t time = 0;       // seconds since the epoch
    uint32_t weekDays = 0;  // 0: a one-time entry at `time`
    int64_t length = 0;     // seconds; 0: no length
};

// A window [start, end); (0, 0) is none.
struct TimeWindow {
    int64_t start = 0;
    int64_t end = 0;

    bool Contains(int64_t t) const { return start <= t && t < end; }
    bool operator==(const TimeWindow&) const = default;
};

// The first window, in the entries' order (ascending time), that contains now: a one-time
// entry's own window, or a weekly entry's occurrence today or on one of the six days before.
// Entries without a length never open a window.
TimeWindow FindActiveScheduleWindow(const std::vector<ScheduleEntry>& entries, int64_t now);

// What a conference list shows of the schedule: the chosen entry and its next start after now
// (soon 0 when none comes within the next seven days).
struct ListedSchedule {
    int64_t time = 0;
    uint32_t weekDays = 0;
    int64_t length = 0;
    int64_t soon = 0;

    bool operator==(const ListedSchedule&) const = default;
};

// The entry whose next start after now comes first (the earlier entry on a tie); without any,
// the first weekly entry with soon 0, or all zero.
ListedSchedule ChooseListedSchedule(const std::vector<ScheduleEntry>& entries, int64_t now);

}  // namespace Processor
