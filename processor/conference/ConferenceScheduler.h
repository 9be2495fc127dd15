#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class IWSSession;

namespace spdlog {
class logger;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class PushNotificationSender;

// Starts scheduled conferences and keeps auto-connect conferences filled by inviting their
// members: each idle online command session of a member gets a "schedule_connect" frame, an
// offline member a web push notice at a bounded rate. The frames come again each tick while a
// conference's window is open (or its presenter in), but within one tick a conference invites
// once however many of its rows are due (and whether it is due by schedule, auto-connect or
// both), and one session is sent at most kInvitationsPerSessionPerTick frames, however many
// conferences invite it. Nobody is admitted here; an invited
// client joins through the ordinary join. Members who opted out of a conference's invitations
// are left alone.
//
// Runs on the work timer's thread only (the push stamps have no lock). Every database read is
// finished and its connection closed before any session is written to, so a slow client or a
// long write elsewhere never holds a statement open here.
class ConferenceScheduler {
public:
    // A conference_scheduler row.
    struct Row {
        int64_t conferenceId = 0;
        int64_t time = 0;       // seconds since the epoch
        uint32_t weekDays = 0;  // bit n: weekday n, Sunday 0; 0 for a one-time row
        int64_t timeLimit = 0;  // seconds; 0: none
    };

    // Invitations open this long before the start, and without a time limit stay open this
    // long after it.
    static constexpr int64_t kLeadSeconds = 5;
    static constexpr int64_t kTrailSeconds = 4;
    // Push notices to an offline member: at least this far apart per conference and user.
    static constexpr int64_t kPushGapSeconds = 900;
    static constexpr int64_t kPushStampLifetime = 86400;
    // "schedule_connect" frames one session gets in one tick at most.
    static constexpr uint32_t kInvitationsPerSessionPerTick = 5;

    // The row's start on now's local date: a one-time row's own time; a weekly row's time of
    // day (read in UTC) as local wall-clock time today, with the daylight-saving rule of the
    // date (the same rule one-time starts are entered with). None when a weekly row does not
    // choose today's weekday.
    static std::optional<int64_t> StartToday(const Row& row, int64_t now);
    // Seconds left of the run when invitations are due now (0 without a time limit); none
    // outside the window [start - 5, start + 4] (no time limit) or [start - 5, start + limit).
    static std::optional<int64_t> DueRemaining(const Row& row, int64_t now);

    // mainDb is read at each job (the core resolves it before the timer starts); push may be
    // null.
    ConferenceScheduler(ClientContainer& clients, ConferenceContainer& conferences,
                        const std::string& mainDb, PushNotificationSender* push,
                        std::shared_ptr<spdlog::logger> system,
                        std::shared_ptr<spdlog::logger> error);
    ~ConferenceScheduler();
    ConferenceScheduler(const ConferenceScheduler&) = delete;
    ConferenceScheduler& operator=(const ConferenceScheduler&) = delete;

    // One tick of the periodic jobs: the schedules, then the auto-connect conferences, sharing
    // the tick's bounds; 0 reads the clock.
    void RunJobs(int64_t now = 0);
    // Each job alone, as a tick of its own; 0 reads the clock.
    void CheckTimeSchedules(int64_t now = 0);
    void CheckAutoConnects(int64_t now = 0);
    // Invites the members of one conference the registry holds, as a tick of its own;
    // remaining as DueRemaining.
    void ConnectSchedule(int64_t conferenceId, int64_t remaining, int64_t now);

    size_t PushStampCount() const { return pushStamps_.size(); }

private:
    // What one tick has invited so far.
    struct Tick {
        int64_t now = 0;
        std::unordered_set<int64_t> conferences;
        std::unordered_map<const IWSSession*, uint32_t> frames;  // by session
    };
    void CheckTimeSchedules(Tick& tick);
    void CheckAutoConnects(Tick& tick);
    void ConnectSchedule(int64_t conferenceId, int64_t remaining, Tick& tick);
    std::vector<int64_t> InvitableMembers(int64_t conferenceId) const;
    void PushOffline(int64_t conferenceId, int64_t userId, const std::string& tag,
                     const std::string& name, int64_t remaining, int64_t now);
    // The end of a tick: push stamps past their lifetime go.
    void EndTick(const Tick& tick);

    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    const std::string& mainDb_;
    PushNotificationSender* push_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    // "conference:user" -> when a push for the pair was last considered, kept while push is on;
    // swept once a tick; timer thread only.
    std::unordered_map<std::string, int64_t> pushStamps_;
    // Where the next tick starts among the conferences due; timer thread only.
    size_t turn_ = 0;
};

}  // namespace Processor
