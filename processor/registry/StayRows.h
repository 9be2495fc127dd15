#pragma once

#include <cstdint>

namespace Processor {

// The statistics rows a session's stay in a conference holds open: its call statistics row
// (history database) and its attendance (statistics database). The join opens them and keeps
// them on the stay's connected entry; whoever takes the entry out of the conference takes them
// with it, in the same step, and closes them. A copy is what was taken: only its taker closes it.
struct StayRows {
    int64_t stat_id = -1;       // call_stats row; below 1 none
    int64_t attendance_id = 0;  // conference_attendance row; 0 none
};

}  // namespace Processor
