/*
 * Turns schedule entries into concrete instants, for the window open now and for the next start to
 * list. Both searches take now's local date, step through neighbouring dates, keep those the
 * weekday mask selects and put the entry's time of day on them. One-time entries skip the calendar
 * work and are compared directly. Nothing is kept between calls.
 */
#include "processor/conference/ConferenceSchedule.h"

#include <ctime>

namespace Processor {
namespace {

std::tm Local(int64_t t) {
    const std::time_t v = static_cast<std::time_t>(t);
    std::tm out{};
    localtime_r(&v, &out);
    return out;
}

std::tm Utc(int64_t t) {
    const std::time_t v = static_cast<std::time_t>(t);
    std::tm out{};
    gmtime_r(&v, &out);
    return out;
}

// The local date `days` after now's (negative: before), normalised, with its weekday.
std::tm ShiftedDay(const std::tm& nowLocal, int days) {
    std::tm day = nowLocal;
    // The day may leave the month's range, and mktime carries it over: 1 March minus one gives day
    // 0, which becomes the last day of February.
    day.tm_mday += days;
    // now's daylight-saving flag may be wrong for the shifted date; kept, it could move a time
    // near midnight onto the neighbouring date.
    day.tm_isdst = -1;
    const std::time_t t = std::mktime(&day);
    return Local(t);
}

// That date at the time of day of the entry (read in UTC), as local time.
int64_t StartOn(const std::tm& day, const std::tm& timeOfDay) {
    std::tm start = day;
    start.tm_hour = timeOfDay.tm_hour;
    start.tm_min = timeOfDay.tm_min;
    start.tm_sec = timeOfDay.tm_sec;
    start.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&start));
}

bool DaySelected(uint32_t mask, const std::tm& day) {
    return day.tm_wday >= 0 && day.tm_wday < 7 && (mask & (1u << day.tm_wday)) != 0;
}

}  // namespace

TimeWindow FindActiveScheduleWindow(const std::vector<ScheduleEntry>& entries, int64_t now) {
    const std::tm nowLocal = Local(now);
    for (const ScheduleEntry& e : entries) {
        if (e.length == 0) continue;
        if (e.weekDays == 0) {
            const TimeWindow w{e.time, e.time + e.length};
            if (w.Contains(now)) return w;
            continue;
        }
        const std::tm timeOfDay = Utc(e.time);
        // Earlier days matter because a window can cross midnight: a Saturday entry at 23:00
        // lasting 7200 seconds is still open on Sunday at 00:30 and is found at n = -1.
        for (int n = 0; n >= -6; --n) {
            const std::tm day = ShiftedDay(nowLocal, n);
            if (!DaySelected(e.weekDays, day)) continue;
            const int64_t start = StartOn(day, timeOfDay);
            const TimeWindow w{start, start + e.length};
            if (w.Contains(now)) return w;
        }
    }
    return {};
}

ListedSchedule ChooseListedSchedule(const std::vector<ScheduleEntry>& entries, int64_t now) {
    ListedSchedule out;
    const std::tm nowLocal = Local(now);
    // The seven local dates looked at, worked out once for every entry.
    std::tm days[7]{};
    bool daysKnown = false;
    for (const ScheduleEntry& e : entries) {
        if (e.weekDays == 0) {
            if (e.time > now && (out.soon == 0 || e.time < out.soon)) {
                out = {e.time, 0, e.length, e.time};
            }
            continue;
        }
        // A placeholder in case no start lies ahead: soon stays 0, so the first entry with a
        // future start replaces it.
        if (out.time == 0) {
            out.time = e.time;
            out.weekDays = e.weekDays;
            out.length = e.length;
        }
        const std::tm timeOfDay = Utc(e.time);
        if (!daysKnown) {
            for (int n = 0; n < 7; ++n) days[n] = ShiftedDay(nowLocal, n);
            daysKnown = true;
        }
        for (const std::tm& day : days) {
            if (!DaySelected(e.weekDays, day)) continue;
            const int64_t start = StartOn(day, timeOfDay);
            if (start <= now) continue;
            if (out.soon == 0 || start < out.soon) out = {e.time, e.weekDays, e.length, start};
            // The dates ascend, so the first start after now is this entry's nearest.
            break;
        }
    }
    return out;
}

}  // namespace Processor
