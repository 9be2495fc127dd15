#pragma once

#include <cstdint>

#include "processor/conference/ConferenceSchedule.h"
#include "processor/registry/Client.h"
#include "processor/registry/Sight.h"
#include "proto/Member.h"

namespace db {
class connection;
}
namespace spdlog {
class logger;
}

// What the join shares with the actions taken inside a running conference: how one
// participant is shown to another and the conference's current time window.
namespace Processor {

// Participant P (its client record) as a viewer sees it: state "in the conference", its order
// and member word, and the three media flags as the viewer's sight of P gives them.
Proto::Member ViewOf(const Client& p, uint32_t order, uint32_t grants, bool camera, bool microphone,
                     bool demonstration);
Proto::Member ViewOf(const Client& p, uint32_t order, uint32_t grants, const Sight& sight);

// The schedule's window that contains now, (0, 0) when none.
TimeWindow FindActiveScheduledConferenceWindow(db::connection& conn, int64_t conferenceId,
                                               int64_t now, spdlog::logger& error);

// A moderator's runtime limit while it holds (set within the last day and not cleared), else
// the schedule's window. A limit that no longer holds is removed.
TimeWindow ResolveActiveConferenceTimeWindow(db::connection& conn, int64_t conferenceId,
                                             int64_t now, spdlog::logger& error);

}  // namespace Processor
