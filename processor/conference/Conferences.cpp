/*
 * Sets up the conference area from the core's registries and settings, and keeps temporary
 * conferences in order. SeparateConferenceIds belongs at start, before temporary conferences are
 * made: it decides whether they are on and clears rows left under their ids. From then on each run
 * of the scheduled jobs ends by removing the unused ones. Two lists under tempMutex_ are shared:
 * temporary conferences by creator, and tags that stored conferences took from them. The first
 * list is only a record; the registry decides, by tag and id together, whether an entry still
 * stands.
 */
#include "processor/conference/Conferences.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

#include "common/LogText.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/CallRings.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceListRefresher.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/ConferenceScheduler.h"
#include "processor/conference/UserRateBound.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/SetAsideKey.h"

namespace Processor {
namespace {

// The one column a query selects from the pair's conference_clients row; 0 when there is none.
db::scalar_result<int64_t> ReadConferenceClient(const std::string& dbPath, std::string_view sql,
                                                int64_t clientId, int64_t conferenceId) {
    db::connection conn(db::dbms::sqlite, dbPath);
    // The conference id is bound first, the reverse of this function's parameter order, so the SQL
    // passed in must name conference_id before client_id.
    return db::scalar<int64_t>(conn, sql, conferenceId, clientId);
}

// A bound's setting; a value that is not above 0 gives its default.
int PositiveSetting(const Common::IntSetting& s) {
    // Checked while still an int: callers cast the result to size_t, where -1 would become an
    // enormous bound. A setting of 20 stays 20; 0 or -5 gives the default.
    const int value = Common::Read(s);
    return value > 0 ? value : s.def;
}

}  // namespace

// Members are initialised in the order the header declares them, not the order written here. The
// scheduler and the list refresher are built from clients_, conferences_, mainDbPath_ and the
// loggers, so those must stay declared before them. Settings read through max(0, ...) keep 0 as a
// value of its own (no bound, for stored conferences per user), while PositiveSetting replaces it.
Conferences::Conferences(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(parts.clients),
      conferences_(parts.conferences),
      users_(parts.users),
      translators_(parts.translators),
      statistics_(parts.statistics),
      integration_(parts.integration),
      push_(parts.push),
      media_(std::make_unique<ConferenceMedia>(
          ConferenceMedia::Parts{parts.clients, parts.conferences, parts.media})),
      hooks_(parts.hooks),
      mainDbPath_(parts.mainDbPath),
      historyDbPath_(parts.historyDbPath),
      maxTemporaryPerUser_(
          static_cast<size_t>(PositiveSetting(Common::Settings::kConferenceMaxTempPerUser))),
      temporaryIdle_(PositiveSetting(Common::Settings::kConferenceTempIdleSec)),
      maxStoredPerUser_(static_cast<size_t>(
          std::max(0, Common::Read(Common::Settings::kConferenceMaxPerUser)))),
      maxScheduleEntries_(
          static_cast<size_t>(PositiveSetting(Common::Settings::kConferenceMaxScheduleEntries))),
      maxMembers_(static_cast<size_t>(PositiveSetting(Common::Settings::kConferenceMaxMembers))),
      callRings_(std::make_unique<CallRings>()),
      scheduler_(std::make_unique<ConferenceScheduler>(clients_, conferences_, mainDbPath_, &push_,
                                                       system_, error_)),
      joinRate_(std::make_unique<UserRateBound>(
          std::max(0, Common::Read(Common::Settings::kConferenceJoinsPerMinute)))),
      listRefresher_(std::make_unique<ConferenceListRefresher>(
          ConferenceListRefresher::Parts{clients_, conferences_, mainDbPath_,
                                         [this] { hooks_.CleanupExpiredStaleCommandSessions(); },
                                         *error_},
          ConferenceListRefresher::Bounds{
              std::chrono::milliseconds(
                  std::max(0, Common::Read(Common::Settings::kConferenceListWindowMs))),
              std::max(0, Common::Read(Common::Settings::kConferenceListRequestsPerMinute))})) {}

// Defined here because the header only forward-declares several types held by unique_ptr, and
// deleting them needs the full types.
Conferences::~Conferences() = default;

void Conferences::Stop() { listRefresher_->Stop(); }

void Conferences::RunScheduledJobs() {
    scheduler_->RunJobs();
    RemoveIdleTemporaryConferences();
}

// Takes no lock itself: the caller must already hold tempMutex_, which is not recursive. The count
// is exact only because stale entries are erased first.
size_t Conferences::CountTemporaryConferences(int64_t userId) {
    const auto it = temporaryByCreator_.find(userId);
    if (it == temporaryByCreator_.end()) return 0;
    std::erase_if(it->second, [this](const TemporaryConference& t) {
        // The id is compared as well as the tag, since another conference may hold the tag by now.
        // A creator with two entries, one of whose tags now leads to a different id, counts as
        // holding 1.
        return conferences_.GetConferenceId(ConferenceKey::Tag(t.tag)) != t.id;
    });
    const size_t count = it->second.size();
    // Erasing the creator's key ends the life of `it`, which is why the size was read before.
    if (count == 0) temporaryByCreator_.erase(it);
    return count;
}

void Conferences::RecordTakenTag(int64_t creator, std::string_view tag, int64_t conferenceId) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(tempMutex_);
    // Expired records are dropped on each insertion, so the list holds little more than one idle
    // time's worth.
    std::erase_if(takenTags_, [&](const TakenTag& t) { return now - t.at >= temporaryIdle_; });
    takenTags_.push_back({creator, std::string(tag), conferenceId, now});
}

// Age is tested here too, because expired records stay in the list until the next insertion or
// idle pass. The conference id must match as well, so a different conference that later gets the
// same tag is not refused on an old record.
bool Conferences::WasTakenFrom(int64_t userId, std::string_view tag, int64_t conferenceId) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(tempMutex_);
    return std::any_of(takenTags_.begin(), takenTags_.end(), [&](const TakenTag& t) {
        return t.creator == userId && t.conferenceId == conferenceId && t.tag == tag &&
               now - t.at < temporaryIdle_;
    });
}

bool Conferences::SetEarlierStateAside(std::string_view tag) {
    if (hooks_.MoveConferenceState(tag, SetAsideKey(tag))) return true;
    error_->error("Conference tag {0} not given out: what earlier conferences left under it "
                  "could not be set aside",
                  Common::EscapeForLog(tag));
    return false;
}

// Works in three steps: copy the lists, decide against the registry without the lock, then apply
// the outcome under the lock. The lists may change in between, so the outcome is carried as ids
// and not as iterators; an entry added meanwhile is in neither set and is left alone.
void Conferences::RemoveIdleTemporaryConferences(std::chrono::steady_clock::time_point now) {
    // Decided on a copy: the registry is asked without this area's lock held.
    std::unordered_map<int64_t, std::vector<TemporaryConference>> held;
    {
        std::lock_guard lock(tempMutex_);
        held = temporaryByCreator_;
    }
    std::unordered_set<int64_t> used, gone;  // ids: seen with somebody in; no longer held
    for (const auto& [creator, list] : held) {
        const bool creatorGone = !clients_.IsOnline(creator);
        for (const TemporaryConference& t : list) {
            if (conferences_.GetConferenceId(ConferenceKey::Tag(t.tag)) != t.id) {
                gone.insert(t.id);
                continue;
            }
            // Tested before the creator's absence, so a conference with people in it outlives its
            // creator's session.
            if (!conferences_.GetClients(ConferenceKey::Tag(t.tag)).empty()) {
                used.insert(t.id);
                continue;
            }
            // With an idle time of 60 seconds, a conference last used 59 seconds ago stays and one
            // at 60 goes. When the creator is offline the age does not matter.
            if (!creatorGone && now - t.lastUsed < temporaryIdle_) continue;
            // Removed only while still empty and still this conference: a join that came in
            // meanwhile keeps it.
            if (!conferences_.DeleteEmptyTemporaryConference(t.tag, t.id)) continue;
            // Reached only after the registry really deleted it. A refused deletion leaves the
            // entry in neither set, to be looked at again on the next pass.
            gone.insert(t.id);
            system_->info("CreateConference temp conference {0} of client {1:d} removed: {2}",
                          Common::EscapeForLog(t.tag), creator,
                          creatorGone ? "its creator has left" : "nobody joined it in time");
        }
    }
    // Ids are never shared by two temporary conferences the registry holds.
    std::lock_guard lock(tempMutex_);
    // Pruned here as well, so old records go even when no further tag is taken.
    std::erase_if(takenTags_, [&](const TakenTag& t) { return now - t.at >= temporaryIdle_; });
    for (auto it = temporaryByCreator_.begin(); it != temporaryByCreator_.end();) {
        std::erase_if(it->second, [&gone](const TemporaryConference& t) {
            return gone.contains(t.id);
        });
        for (TemporaryConference& t : it->second) {
            // Written to the live entry, as `held` is only a copy. Idle time therefore counts from
            // the last pass that saw somebody in, not from the moment the last one left.
            if (used.contains(t.id)) t.lastUsed = now;
        }
        it = it->second.empty() ? temporaryByCreator_.erase(it) : std::next(it);
    }
}

void Conferences::SeparateConferenceIds() {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    // Stored ids grow from the sequence (or past the largest row, which SQLite also respects).
    const auto top = db::scalar<int64_t>(
        conn,
        "select max(coalesce((select seq from sqlite_sequence where name = 'conferences'), 0), "
        "coalesce((select max(id) from conferences), 0))");
    // The larger of the two numbers counts: with the sequence at 120 and the largest remaining row
    // at 95, `top` is 120. The coalesce calls matter because SQLite's two-argument max gives null
    // when either side is null.
    if (!top || IsTemporaryConferenceId(*top)) {
        temporaryConferencesOn_ = false;
        if (!top) {
            error_->critical(
                "LoadStart :: Conference ids could not be read, temporary "
                "conferences are off: {0}",
                top.status().message());
        } else {
            error_->critical(
                "LoadStart :: Stored conference ids reach {0:d}, the range of "
                "temporary conferences; temporary conferences are off",
                *top);
        }
        // Leaves before the deletion below: rows in the temporary range could now belong to stored
        // conferences, and would be lost.
        return;
    }
    // Rows a moderator or an invitee left under a temporary id in an earlier run would
    // otherwise reach the temporary conference that takes the id again.
    db::transaction tr(conn);
    // One transaction covers all four tables, and `r` carries the first failure past the remaining
    // deletes and the commit, so a partial cleanup is not committed. A failure is logged but does
    // not switch temporary conferences off.
    db::result r = tr.start();
    for (const std::string_view sql : {
             "delete from conference_clients where conference_id >= ?",
             "delete from conference_invite_opt_outs where conference_id >= ?",
             "delete from conference_runtime_limits where conference_id >= ?",
             "delete from conference_scheduler where conference_id >= ?",
         }) {
        if (r) r = db::exec(conn, sql, kFirstTemporaryConferenceId);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("LoadStart :: Rows of earlier temporary conferences were not removed: {0}",
                      r.message());
    }
}

uint32_t Conferences::GetUsersConferenceOrder(int64_t clientId, int64_t conferenceId) const {
    const auto rank = ReadConferenceClient(
        mainDbPath_,
        "select rank from conference_clients where conference_id = ? and client_id = ?", clientId,
        conferenceId);
    // A failed read is logged and then gives the same 0 as a user without a row, so callers cannot
    // tell the two apart; only the log does.
    if (!rank) {
        error_->error(
            "GetUsersConferenceOrder :: Rank could not be read (id: {0:d}, conference: "
            "{1:d}): {2}",
            clientId, conferenceId, rank.status().message());
    }
    return rank.has_value() ? static_cast<uint32_t>(*rank) : 0;
}

uint32_t Conferences::GetUsersConferenceGrants(int64_t clientId, int64_t conferenceId) const {
    const auto grants = ReadConferenceClient(
        mainDbPath_,
        "select grants from conference_clients where conference_id = ? and client_id = ?", clientId,
        conferenceId);
    // As with the rank, an error ends in 0: a user whose grants cannot be read looks like a
    // non-member, not like someone with rights.
    if (!grants) {
        error_->error(
            "GetUsersConferenceGrants :: Grants could not be read (id: {0:d}, "
            "conference: {1:d}): {2}",
            clientId, conferenceId, grants.status().message());
    }
    return grants.has_value() ? static_cast<uint32_t>(*grants) : 0;
}

}  // namespace Processor
