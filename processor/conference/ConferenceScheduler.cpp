/*
 * Works out which conferences are due, by their schedule rows or by a connected presenter, and
 * invites their members. Both jobs read the database into a local list first and then hand each
 * due conference to ConnectSchedule, which writes a frame to idle sessions or passes an offline
 * member to PushOffline. A Tick travels through these calls and carries the time and the bounds on
 * repeats, while push stamps and the rotation counter last from tick to tick. EndTick runs last
 * and drops old stamps.
 */
#include "processor/conference/ConferenceScheduler.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/IWSSession.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/ConferenceGrant.h"
#include "proto/CmdScheduleConnect.h"

namespace Processor {
namespace {

// Wall-clock time, because it is compared with stored times counted from the epoch.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct AutoConference {
    int64_t id = 0;
    std::string tag;
};

}  // namespace

std::optional<int64_t> ConferenceScheduler::StartToday(const Row& row, int64_t now) {
    // A one-time row is not checked against today's date; the window test in DueRemaining turns
    // away starts that are far off.
    if (row.weekDays == 0) return row.time;
    const std::time_t nowT = static_cast<std::time_t>(now);
    std::tm today{};
    localtime_r(&nowT, &today);
    // Bit n stands for weekday n, so a mask of 20 (4 + 16) selects Tuesday and Thursday.
    if (today.tm_wday < 0 || today.tm_wday > 6 || (row.weekDays & (1u << today.tm_wday)) == 0)
        return std::nullopt;
    const std::time_t timeT = static_cast<std::time_t>(row.time);
    std::tm timeOfDay{};
    gmtime_r(&timeT, &timeOfDay);
    std::tm start = today;
    // Only the time of day is taken from the row: a stored 32400 reads as 09:00 in UTC and becomes
    // 09:00 local time today, whatever the zone's offset.
    start.tm_hour = timeOfDay.tm_hour;
    start.tm_min = timeOfDay.tm_min;
    start.tm_sec = timeOfDay.tm_sec;
    // The date's own daylight-saving rule: the stored hour is the wall-clock hour all year.
    start.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&start));
}

std::optional<int64_t> ConferenceScheduler::DueRemaining(const Row& row, int64_t now) {
    const std::optional<int64_t> start = StartToday(row, now);
    if (!start) return std::nullopt;
    // With a start at 1000 and a limit of 600, now = 995 gives 605 seconds left, 1599 gives 1, and
    // 1600 gives none. Without a limit, 995 to 1004 give 0.
    if (now < *start - kLeadSeconds) return std::nullopt;
    if (row.timeLimit == 0) {
        if (now > *start + kTrailSeconds) return std::nullopt;
        return 0;
    }
    // With a time limit the run is over at its end: no invitation carries a time already past.
    const int64_t remaining = *start + row.timeLimit - now;
    // Zero must not be returned from here, since to the callers it means a run without a time
    // limit.
    if (remaining <= 0) return std::nullopt;
    return remaining;
}

// The containers and the mainDb string are held by reference and push by plain pointer, so they
// must outlive the scheduler; passing a temporary string would leave mainDb_ dangling. The loggers
// are shared.
ConferenceScheduler::ConferenceScheduler(ClientContainer& clients,
                                         ConferenceContainer& conferences,
                                         const std::string& mainDb, PushNotificationSender* push,
                                         std::shared_ptr<spdlog::logger> system,
                                         std::shared_ptr<spdlog::logger> error)
    : clients_(clients),
      conferences_(conferences),
      mainDb_(mainDb),
      push_(push),
      system_(std::move(system)),
      error_(std::move(error)) {}

ConferenceScheduler::~ConferenceScheduler() = default;

// Both jobs use one Tick, and the schedules go first: a conference due both ways is invited with
// the time left from its schedule, and the auto-connect pass then finds it already done.
void ConferenceScheduler::RunJobs(int64_t now) {
    Tick tick{now == 0 ? NowSeconds() : now};
    CheckTimeSchedules(tick);
    CheckAutoConnects(tick);
    EndTick(tick);
}

// The overload taking a Tick does the work. A fresh Tick here means that neither the conferences
// nor the frame counts of an earlier call are remembered.
void ConferenceScheduler::CheckTimeSchedules(int64_t now) {
    Tick tick{now == 0 ? NowSeconds() : now};
    CheckTimeSchedules(tick);
    EndTick(tick);
}

void ConferenceScheduler::CheckAutoConnects(int64_t now) {
    Tick tick{now == 0 ? NowSeconds() : now};
    CheckAutoConnects(tick);
    EndTick(tick);
}

// Here now is used as given: 0 is not replaced by the clock, as it is in the jobs.
void ConferenceScheduler::ConnectSchedule(int64_t conferenceId, int64_t remaining, int64_t now) {
    Tick tick{now};
    ConnectSchedule(conferenceId, remaining, tick);
    EndTick(tick);
}

void ConferenceScheduler::EndTick(const Tick& tick) {
    // Once a tick, however many conferences it invited to.
    std::erase_if(pushStamps_,
                  [&](const auto& e) { return e.second < tick.now - kPushStampLifetime; });
}

void ConferenceScheduler::CheckTimeSchedules(Tick& tick) {
    std::vector<Row> rows;
    {
        db::connection conn(db::dbms::sqlite, mainDb_);
        db::query q(conn);
        q.prepare("select conference_id, schedule_time, weak_days, time_limit from "
                  "conference_scheduler");
        while (q.step()) {
            rows.push_back({q.get_int64(0), q.get_int64(1),
                            static_cast<uint32_t>(q.get_int64(2)), q.get_int64(3)});
        }
        // A failed read drops the rows gathered so far as well, so no invitations go out on a
        // partial schedule; the next tick reads afresh.
        if (const db::result r = q.finish(); !r) {
            error_->error("ConferenceScheduler :: Schedules not read: {0}", r.message());
            return;
        }
    }
    // Rows of one conference that are due together (overlapping windows) invite once, with
    // the longest run that is left of them.
    std::vector<std::pair<int64_t, int64_t>> due;  // conference, remaining; in row order
    // Maps a conference to its position in due, which keeps row order while rows are merged: two
    // rows of conference 7 with 120 and 600 seconds left become the single pair (7, 600).
    std::unordered_map<int64_t, size_t> index;
    for (const Row& row : rows) {
        const auto remaining = DueRemaining(row, tick.now);
        if (!remaining) continue;
        const auto [it, added] = index.try_emplace(row.conferenceId, due.size());
        if (added) {
            due.emplace_back(row.conferenceId, *remaining);
        } else {
            due[it->second].second = std::max(due[it->second].second, *remaining);
        }
    }
    // Each tick starts at another conference, so that a member of more conferences due at once
    // than one tick sends her is invited to each of them in turn.
    if (!due.empty()) {
        // The order decides who gets a session's limited frames. With A, B and C due and turn_ at
        // 4, 4 % 3 = 1 puts B first, then C and A. The check for an empty list also keeps the
        // modulo from dividing by zero.
        std::rotate(due.begin(), due.begin() + static_cast<ptrdiff_t>(turn_++ % due.size()),
                    due.end());
    }
    for (const auto& [conferenceId, remaining] : due) ConnectSchedule(conferenceId, remaining, tick);
}

// The auto_connect bit only makes a conference a candidate. The presenter test comes after the
// read has ended, against the registry, so a conference without a presenter connected invites
// nobody.
void ConferenceScheduler::CheckAutoConnects(Tick& tick) {
    std::vector<AutoConference> due;
    {
        db::connection conn(db::dbms::sqlite, mainDb_);
        db::query q(conn);
        q.prepare("select id, tag, grants from conferences");
        while (q.step()) {
            const auto grants = static_cast<uint32_t>(q.get_int64(2));
            if ((grants & ConferenceGrant::auto_connect) != 0)
                due.push_back({q.get_int64(0), q.get_string(1)});
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("ConferenceScheduler :: Auto-connect conferences not read: {0}",
                          r.message());
            return;
        }
    }
    for (const AutoConference& c : due) {
        if (conferences_.IsAnyPresenterConnected(ConferenceKey::Id(c.id))) {
            // There is no scheduled end to count down to, so the remaining time is 0, as for a row
            // without a limit.
            ConnectSchedule(c.id, 0, tick);
        }
    }
}

std::vector<int64_t> ConferenceScheduler::InvitableMembers(int64_t conferenceId) const {
    std::vector<int64_t> members;
    db::connection conn(db::dbms::sqlite, mainDb_);
    db::query q(conn);
    // The left join with the null test keeps members that have no opt-out row. It matches on
    // conference and client together, so opting out of one conference leaves invitations to others
    // in place.
    q.prepare(
        "select conference_clients.client_id from conference_clients left join "
        "conference_invite_opt_outs on conference_invite_opt_outs.conference_id = "
        "conference_clients.conference_id and conference_invite_opt_outs.client_id = "
        "conference_clients.client_id where conference_clients.conference_id = ? and "
        "conference_invite_opt_outs.client_id is null");
    db::bind(q, conferenceId);
    while (q.step()) members.push_back(q.get_int64(0));
    // On failure the partial list is discarded and nobody is invited, which the caller cannot tell
    // from a conference without members.
    if (const db::result r = q.finish(); !r) {
        error_->error("ConferenceScheduler :: Members of {0:d} not read: {1}", conferenceId,
                      r.message());
        return {};
    }
    return members;
}

void ConferenceScheduler::ConnectSchedule(int64_t conferenceId, int64_t remaining, Tick& tick) {
    // Once per conference and tick, however many of its rows (or its auto-connect) are due.
    if (!tick.conferences.insert(conferenceId).second) return;
    const int64_t now = tick.now;
    const std::string tag = conferences_.GetConferenceTag(conferenceId);
    // Without a tag the frame would name no conference and the push would have no page to open, so
    // nothing is sent.
    if (tag.empty()) return;
    const std::string name = conferences_.GetConferenceName(conferenceId);
    // Serialised once, as the frame is the same for each recipient. The cast to unsigned relies on
    // remaining not being negative, which DueRemaining ensures for the schedule job.
    const std::string frame =
        Proto::SCHEDULE_CONNECT::Command(tag, name, static_cast<uint64_t>(remaining)).Serialize();
    for (const int64_t userId : InvitableMembers(conferenceId)) {
        const ClientContainer::Sessions sessions = clients_.GetCommandSessions(userId);
        // Offline means having no command session at all. A member whose sessions are all busy in
        // conferences gets neither a frame nor a push.
        if (sessions.empty()) {
            PushOffline(conferenceId, userId, tag, name, remaining, now);
            continue;
        }
        for (const auto& session : sessions) {
            if (!conferences_.GetConnectedClientConferenceTag(session).empty()) continue;
            // A member of many conferences due at once is not flooded: the rest wait for a
            // later tick, which invites again while their windows stay open.
            uint32_t& sent = tick.frames[session.get()];
            if (sent >= kInvitationsPerSessionPerTick) continue;
            // The count is a reference into the tick, so it carries over between conferences: with
            // seven due, an idle session gets frames for the first five and is passed over for the
            // other two.
            ++sent;
            // Each write gets its own copy, because the frame is still needed for the sessions
            // that follow.
            session->write(std::string(frame));
            Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(),
                                  static_cast<uint64_t>(userId), *system_, spdlog::level::info,
                                  "Scheduled user: {0:d} connect to the conference: {1}", userId,
                                  tag);
        }
    }
}

// The checks in memory come before the subscription lookup in the database. Since the stamp is set
// before that lookup, a member without subscriptions does not cause a database read on each tick.
void ConferenceScheduler::PushOffline(int64_t conferenceId, int64_t userId,
                                      const std::string& tag, const std::string& name,
                                      int64_t remaining, int64_t now) {
    // Nothing to space out while push is off: no stamp is kept, and no subscription read.
    if (push_ == nullptr || !push_->Enabled()) return;
    // The separator keeps pairs distinct: conference 1 with user 23 and conference 12 with user 3
    // would otherwise share the key "123".
    const std::string key = std::to_string(conferenceId) + ":" + std::to_string(userId);
    const auto it = pushStamps_.find(key);
    if (it != pushStamps_.end() &&
        now - it->second < std::max<int64_t>(kPushGapSeconds, remaining + 60)) {
        return;
    }
    // Stamped whether or not a push follows, so a failing send is not retried at once.
    pushStamps_[key] = now;
    // Only what the sender would deliver.
    if (!push_->HasSubscriptions(mainDb_, userId)) return;
    const nlohmann::json data = {
        {"conference_tag", tag}, {"conference_name", name}, {"invite_kind", "schedule"}};
    // An unnamed conference gets a general sentence, as the other form would show empty quotation
    // marks.
    const std::string body = name.empty() ? std::string("Вас ждут в конференции")
                                          : "Начинается «" + name + "»";
    push_->SendToClientAsync(mainDb_, userId, "Начинается конференция", body,
                             "/conferences/" + tag, "conference", data);
    // Logged once the push is handed over; the line does not show that it was delivered.
    system_->info("Scheduled conference push queued (client_id: {0:d}, conference: {1})", userId,
                  tag);
}

}  // namespace Processor
