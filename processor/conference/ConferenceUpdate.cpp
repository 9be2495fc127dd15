// Conference edits from clients: create, edit and delete of owned conferences, adding oneself
// to or removing oneself from a member list, and temporary conferences.
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/LogText.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceMemberView.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserGrant.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "proto/CmdConferenceUpdateResponse.h"
#include "proto/CmdCreateTempConference.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Action = Proto::CONFERENCE_UPDATE_REQUEST::Action;
using Answer = Proto::CONFERENCE_UPDATE_RESPONSE::Command;
using Result = Proto::CONFERENCE_UPDATE_RESPONSE::Result;

// The founder of the live stored conference with this id, from the conference's own row; no
// value when no live row has the id (a deleted, unknown or temporary conference's id).
db::scalar_result<int64_t> StoredFounder(const std::string& mainDb, int64_t conferenceId) {
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    return db::scalar<int64_t>(
        conn, "select founder_id from conferences where id = ? and deleted is null", conferenceId);
}

}  // namespace

bool Conferences::CheckConferenceUpdateRights(
    int64_t userId, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const {
    const Proto::Conference& k = cmd.conference;
    if ((users_.GetClient(userId).grants & kGrantConferencesCreate) == 0) {
        Common::LogFromSource(
            RefusalLog(), static_cast<uint64_t>(userId), *error_, spdlog::level::err,
            "Processor::UpdateConference :: User does not grants to update conferences [SECURITY "
            "ALERT!]");
        return false;
    }
    if (k.founder_id != userId) {
        Common::LogFromSource(
            RefusalLog(), static_cast<uint64_t>(userId), *error_, spdlog::level::err,
            "Processor::UpdateConference :: cmd.conference.founder_id({0}) != userId({1}) "
            "[SECURITY ALERT!]",
            k.founder_id, userId);
        return false;
    }
    // Whose conference an id names is read from the stored row itself: the registry may hold a
    // temporary conference of anybody, and an id read from it proves nothing about stored rows.
    if (k.id != 0) {
        const auto owner = StoredFounder(mainDbPath_, k.id);
        if (!owner) {
            error_->error("Processor::UpdateConference :: Owner of conference {0:d} unknown: {1}",
                          k.id, owner.status().message());
            return false;
        }
        if (owner.has_value() && *owner != userId) {
            Common::LogFromSource(
                RefusalLog(), static_cast<uint64_t>(userId), *error_, spdlog::level::err,
                "Processor::UpdateConference :: Trying modify not owned conference "
                "conference.founder_id({0}) != userId({1}) [SECURITY ALERT!]",
                *owner, userId);
            return false;
        }
    }
    return true;
}

void Conferences::DropUnreachableMembers(const Session& session, bool create,
                                         Proto::Conference& k) {
    const Client from = clients_.GetClient(session);
    // Who is a member already stays one: an edit takes nobody off by this rule.
    std::unordered_set<int64_t> kept;
    if (!create) {
        db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
        db::query q(conn);
        q.prepare("select client_id from conference_clients where conference_id = ?");
        q.set(0, k.id);
        while (q.step()) kept.insert(q.get_int64(0));
        if (const db::result r = q.finish(); !r) {
            kept.clear();
            error_->error("UpdateConference :: Members of conference {0:d} could not be read: {1}",
                          k.id, r.message());
        }
    }
    std::vector<int64_t> asked;
    for (const Proto::Member& m : k.members) {
        if (!kept.count(m.id) && users_.GetClient(m.id).id != -1) asked.push_back(m.id);
    }
    const std::vector<int64_t> reached = hooks_.MayStartContacts(from, asked);
    kept.insert(reached.begin(), reached.end());
    // A user the founder may not reach, or nobody at all, is left out without a word: the
    // answer is the same as for a list without him, so that ids cannot be probed by it.
    const size_t before = k.members.size();
    std::erase_if(k.members, [&kept](const Proto::Member& m) { return !kept.count(m.id); });
    if (k.members.size() != before) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::warn,
                              "UpdateConference :: {0:d} of the members listed by user {1:d} "
                              "left out: not reachable by him (conference: {2})",
                              before - k.members.size(), from.id, Common::EscapeForLog(k.tag));
    }
}

void Conferences::UpdateConference(const Session& session,
                                   const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::UpdateConference :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    // One row per user: a member listed more than once keeps its first place and grant word.
    Proto::Conference k = cmd.conference;
    std::unordered_set<int64_t> listed;
    std::erase_if(k.members,
                  [&listed](const Proto::Member& m) { return !listed.insert(m.id).second; });
    const auto answer = [&](const Answer& a) { session->write(a.Serialize()); };
    switch (cmd.action) {
        case Action::Create:
        case Action::Edit: {
            if (!CheckConferenceUpdateRights(userId, cmd)) return answer(Answer(Result::Denied));
            const bool create = cmd.action == Action::Create;
            std::string refusal;
            if (db::result none;
                !WithinMemberBound(nullptr, k.id, k.members.size(), none, refusal)) {
                Common::LogFromSource(RefusalLog(), static_cast<uint64_t>(userId), *error_,
                                      spdlog::level::warn,
                                      "Processor::UpdateConference :: Conference {0} not stored: "
                                      "{1}",
                                      Common::EscapeForLog(k.tag), refusal);
                return answer(Answer(Result::Undefined));
            }
            DropUnreachableMembers(session, create, k);
            // A temporary conference that nobody is in gives its tag up to a stored one.
            if (create && conferences_.GetConferenceId(ConferenceKey::Tag(k.tag)) != -1 &&
                !(conferences_.GetConferenceTemp(ConferenceKey::Tag(k.tag)) &&
                  conferences_.GetClients(ConferenceKey::Tag(k.tag)).empty())) {
                return answer(Answer(Result::TagExists));
            }
            // A create always makes a new conference: an id in the record names nothing here.
            const long id =
                SaveConferenceRow(create ? 0 : static_cast<long>(k.id), k.name, k.tag, k.descr,
                                  create ? userId : k.founder_id, static_cast<int>(k.type),
                                  static_cast<int>(k.grants), k.avatar, refusal,
                                  [&](db::connection& conn, int64_t saved) {
                                      return WriteConferenceDetails(conn, saved, !create, k);
                                  });
            if (id < 1) return answer(Answer(Result::Undefined));
            ApplyConferenceDetails(id, k);
            answer(Answer(id, Result::Success));
            return ConferenceListChanged(id);
        }
        case Action::Delete:
            if (!CheckConferenceUpdateRights(userId, cmd)) return answer(Answer(Result::Denied));
            if (!StoredFounder(mainDbPath_, k.id).has_value()) {
                // No live stored row: a deleted, unknown or temporary conference's id. Only
                // stored conferences are deleted here, and only by their stored founder.
                return answer(Answer(Result::Undefined));
            }
            // A failed write is "not done": the conference stays stored and running.
            // The deletion tells the lists itself.
            if (!DeleteConf(std::to_string(k.id))) return answer(Answer(Result::Undefined));
            return answer(Answer(k.id, Result::Success));
        case Action::Join:
            return AddSelfToConference(session, userId, k.tag);
        case Action::Leave:
            return RemoveSelfFromConference(session, userId, k.id);
        default:
            return answer(Answer(Result::Undefined));
    }
}

db::result Conferences::WriteConferenceDetails(db::connection& conn, int64_t conferenceId,
                                               bool replaceMembers, const Proto::Conference& k) {
    db::result r;
    if (replaceMembers) {
        r = db::exec(conn, "delete from conference_clients where conference_id = ?", conferenceId);
    }
    if (r)
        r = db::exec(conn, "update conferences set avatar = ? where id = ?", k.avatar,
                     conferenceId);
    if (r) {
        r = db::exec(conn, "delete from conference_scheduler where conference_id = ?",
                     conferenceId);
    }
    system_->info(
        "Conference schedule update (id: {0:d}, tag: {1}, clear: {2}, schedule_time: {3:d}, "
        "week_days: {4:d}, duration: {5:d})",
        conferenceId, k.tag, k.schedule_clear, k.schedule_time, k.schedule_week_days,
        k.schedule_duration);
    if (r && !k.schedule_clear && k.schedule_time != 0) {
        r = db::exec(conn,
                     "insert into conference_scheduler (conference_id, schedule_time, weak_days, "
                     "time_limit) values (?, ?, ?, ?)",
                     conferenceId, static_cast<int64_t>(k.schedule_time), k.schedule_week_days,
                     static_cast<int64_t>(k.schedule_duration));
    }
    for (size_t i = 0; r && i < k.members.size(); ++i) {
        r = db::exec(conn,
                     "insert into conference_clients (conference_id, client_id, rank, grants) "
                     "values (?, ?, ?, ?)",
                     conferenceId, k.members[i].id, static_cast<int64_t>(i), k.members[i].grants);
    }
    if (!r) {
        error_->error("UpdateConference :: Details of conference {0:d} were not stored: {1}",
                      conferenceId, r.message());
    }
    return r;
}

void Conferences::ApplyConferenceDetails(int64_t conferenceId, const Proto::Conference& k) {
    // The list is replaced in one step (a new conference's empty one too): a join meets it as
    // it was or as it is now, never half saved.
    std::vector<ConferenceContainer::Client> members(k.members.size());
    for (size_t i = 0; i < k.members.size(); ++i) {
        members[i].id = k.members[i].id;
        members[i].grants = k.members[i].grants;
        members[i].order = static_cast<uint32_t>(i + 1);
    }
    conferences_.SetMembers(conferenceId, members);
    // The members learn of the conference from the list worker, as it stands when the worker
    // tells them, in turn with the lists; what everybody else sees differently follows.
    TellMembers(conferenceId);
}

void Conferences::AddSelfToConference(const Session& session, int64_t userId,
                                      std::string_view tag) {
    const int64_t conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(tag));
    if (conferenceId == -1 || conferences_.GetConferenceTemp(ConferenceKey::Tag(tag))) {
        // Nothing stored to add to: an unknown tag, or a conference that lives in memory only.
        return session->write(Answer(Result::Undefined).Serialize());
    }
    // Anybody may join an open conference's list unless its grants forbid it; a closed one only
    // takes users it already counts (by invitation or as its founder).
    const bool founder = conferences_.GetConferenceFounder(ConferenceKey::Tag(tag)) == userId;
    const bool denied = (conferences_.GetConferenceGrants(ConferenceKey::Tag(tag)) &
                         ConferenceGrant::deny_self_connect_members) != 0;
    bool open = true;
    bool listed = false;
    for (const ConferenceContainer::Client& m : conferences_.GetMembers(ConferenceKey::Tag(tag))) {
        open = open && m.temp;
        listed = listed || m.id == userId;
    }
    if (!founder && (denied || !(open || listed))) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "Processor::UpdateConference :: Client {0:d} may not add itself to conference {1}",
            userId, tag);
        return session->write(Answer(Result::Denied).Serialize());
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::transaction tr(conn);
    db::result r = tr.start();
    bool present = false;
    int64_t rank = 1;
    if (r) {
        const auto row = db::scalar<int64_t>(
            conn, "select id from conference_clients where conference_id = ? and client_id = ?",
            conferenceId, userId);
        r = row.status();
        present = row.has_value();
    }
    if (present) return;  // already a member: nothing changes, nothing is answered
    if (std::string refusal; r && !WithinMemberBound(&conn, conferenceId, 1, r, refusal)) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "Processor::UpdateConference :: Client {0:d} not added to conference {1}: {2}", userId,
            tag, refusal);
        return session->write(Answer(Result::Undefined).Serialize());
    }
    if (r) {
        const auto top = db::scalar<std::optional<int64_t>>(
            conn, "select max(rank) from conference_clients where conference_id = ?", conferenceId);
        r = top.status();
        if (top.has_value() && (*top).has_value()) rank = **top + 1;
    }
    if (r) {
        r = db::exec(conn,
                     "insert into conference_clients (conference_id, client_id, rank, grants) "
                     "values (?, ?, ?, ?) on conflict (conference_id, client_id) do nothing",
                     conferenceId, userId, rank, MemberGrant::ordinary);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("UpdateConference :: Client {0:d} was not added to {1}: {2}", userId, tag,
                      r.message());
        return session->write(Answer(Result::Undefined).Serialize());
    }
    // In place of a temporary entry, in one step.
    conferences_.SetMember(conferenceId, userId, MemberGrant::ordinary,
                           static_cast<uint32_t>(rank));
    session->write(Answer(Result::Success).Serialize());
    // Only this conference's members see a change: they get the one conference, nobody else
    // anything. Told by the list worker: no list it rendered before the change arrives after it.
    ConferenceListChangedSilently(conferenceId);
    TellMembers(conferenceId);
}

void Conferences::RemoveSelfFromConference(const Session& session, int64_t userId,
                                           int64_t conferenceId) {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    if (const db::result r = db::exec(
            conn, "delete from conference_clients where conference_id = ? and client_id = ?",
            conferenceId, userId);
        !r) {
        error_->error("UpdateConference :: Client {0:d} was not removed from {1:d}: {2}", userId,
                      conferenceId, r.message());
    } else {
        conferences_.DeleteMember(conferenceId, userId);
    }
    session->write(Answer(Result::Success).Serialize());
    ConferenceListChanged(conferenceId);
}

int64_t Conferences::GetFreeConferenceId() {
    if (!temporaryConferencesOn_.load()) return 0;
    // The counter laps after two billion conferences; an id a long-lived one still holds is
    // passed over. Callers hold the tag mutex, so no other creation takes the id meanwhile.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int64_t id = kFirstTemporaryConferenceId + nextConferenceId_.Next();
        if (conferences_.GetConferenceTag(id).empty()) return id;
    }
    return 0;
}

void Conferences::CreateTempConference(const Session& session,
                                       const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::CreateTempConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    const std::string& tag = cmd.tag;
    const auto refuse = [&](std::string_view why) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "CreateConference :: Client {0:d} may not create temp conference {1}: {2}", userId,
            Common::EscapeForLog(tag), why);
        // An empty tag tells the client that no conference was made.
        session->write(Proto::CREATE_TEMP_CONFERENCE::Command("").Serialize());
    };
    if (!FieldRules::TagRefusal("Conference tag", tag).empty()) return refuse("tag too long");
    if (!IsValidConferenceTag(tag)) return refuse("invalid tag");
    std::string_view refusal;
    {
        std::lock_guard lock(ConferenceTagMutex());
        if (conferences_.GetConferenceId(ConferenceKey::Tag(tag)) != -1) {
            // A held tag is never taken over: its conference keeps its members and statistics.
            // The creator's own temporary conference is simply answered again.
            if (!conferences_.GetConferenceTemp(ConferenceKey::Tag(tag)) ||
                conferences_.GetConferenceFounder(ConferenceKey::Tag(tag)) != userId) {
                refusal = "tag taken";
            }
        } else if (!SetEarlierStateAside(tag)) {
            // A new conference starts with an empty chat: what an ended or deleted one left
            // under the tag is never its.
            refusal = "what an earlier conference left under the tag could not be set aside";
        } else {
            std::lock_guard held(tempMutex_);
            int64_t id = 0;
            if (CountTemporaryConferences(userId) >= maxTemporaryPerUser_) {
                refusal = "it holds the most temp conferences a user may (MaxTempConferencesPerUser)";
            } else if (id = GetFreeConferenceId(); id == 0) {
                refusal = "temporary conferences are off";
            } else {
                conferences_.AddConference(tag, id, "", "", Proto::ConferenceType::Symmetric,
                                           userId, 0, true);
                temporaryByCreator_[userId].push_back({tag, id, std::chrono::steady_clock::now()});
                system_->info("CreateConference client {0:d} created temp conference tag: {1}",
                              userId, tag);
            }
        }
    }
    if (!refusal.empty()) return refuse(refusal);
    session->write(Proto::CREATE_TEMP_CONFERENCE::Command(tag).Serialize());
}

}  // namespace Processor
