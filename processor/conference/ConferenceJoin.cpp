// Joining conferences: admission, member grants, time windows, the notices between
// participants, stream offers and the statistics rows of the stay, and the undoing of a join
// that a shutdown overtook. The leaves are in ConferenceLeave.cpp.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceIntegrationHooks.h"
#include "processor/conference/ConferenceJoinParts.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/ConferenceSchedule.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SpeakerRule.h"
#include "processor/registry/UserGrant.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdConnectToConferenceResponse.h"
#include "proto/CmdDisconnectFromConference.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdScheduleConnect.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using JoinResult = Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result;
using Answer = Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command;

// A join refused before anything was taken: the answer says why. False, as the checks return.
bool Refuse(const Conferences::Session& session, JoinResult result) {
    session->write(Answer(result).Serialize());
    return false;
}

// Results of the join answer that the record does not name.
constexpr auto kAdmissionRefused = static_cast<JoinResult>(4);
// Member type exempt from the membership test.
constexpr auto kExemptMemberType = static_cast<Proto::MemberType>(2);
// A runtime limit belongs to the day it was set in.
constexpr int64_t kRuntimeLimitLifetime = 86400;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<ScheduleEntry> ReadSchedule(db::connection& conn, int64_t conferenceId,
                                        spdlog::logger& error) {
    std::vector<ScheduleEntry> entries;
    db::query q(conn);
    q.prepare(
        "select schedule_time, weak_days, time_limit from conference_scheduler where "
        "conference_id = ? order by schedule_time");
    db::bind(q, conferenceId);
    while (q.step()) {
        entries.push_back({q.get_int64(0), static_cast<uint32_t>(q.get_int32(1)), q.get_int64(2)});
    }
    if (const db::result r = q.finish(); !r) {
        error.error("ConnectToConference :: Schedule of conference {0:d} could not be read: {1}",
                    conferenceId, r.message());
    }
    return entries;
}

}  // namespace

TimeWindow FindActiveScheduledConferenceWindow(db::connection& conn, int64_t conferenceId,
                                               int64_t now, spdlog::logger& error) {
    return FindActiveScheduleWindow(ReadSchedule(conn, conferenceId, error), now);
}

TimeWindow ResolveActiveConferenceTimeWindow(db::connection& conn, int64_t conferenceId,
                                             int64_t now, spdlog::logger& error) {
    bool found = false;
    TimeWindow limit;
    {
        db::query q(conn);
        q.prepare(
            "select started_at, ends_at from conference_runtime_limits where conference_id = ?");
        db::bind(q, conferenceId);
        if (q.step()) {
            found = true;
            limit = {q.get_int64(0), q.get_int64(1)};
        }
        if (const db::result r = q.finish(); !r) {
            error.error("ConnectToConference :: Runtime limit of {0:d} could not be read: {1}",
                        conferenceId, r.message());
        }
    }
    if (found) {
        if (limit.start <= now && now <= limit.start + kRuntimeLimitLifetime && limit.end != 0) {
            return limit;
        }
        if (const db::result r =
                db::exec(conn, "delete from conference_runtime_limits where conference_id = ?",
                         conferenceId);
            !r) {
            error.error("ConnectToConference :: Stale runtime limit of {0:d} not removed: {1}",
                        conferenceId, r.message());
        }
    }
    return FindActiveScheduledConferenceWindow(conn, conferenceId, now, error);
}

Proto::Member ViewOf(const Client& p, uint32_t order, uint32_t grants, bool camera, bool microphone,
                     bool demonstration) {
    return Proto::Member(p.id, p.type, Proto::MemberState::InConference, p.login, p.name, "", {},
                         "", "", p.max_input_bitrate, order, camera, microphone, demonstration,
                         grants, false);
}

Proto::Member ViewOf(const Client& p, uint32_t order, uint32_t grants, const Sight& sight) {
    return ViewOf(p, order, grants, sight.camera, sight.microphone, sight.demonstration);
}

bool Conferences::CheckConnectToConferenceAllowed(int64_t userId,
                                                  const ConferenceKey& conference) const {
    // A temporary conference is never open: its member entries (its founder's and those of the
    // users its managers invited) are its whole access list, temporary as they all are.
    bool closed = conferences_.GetConferenceTemp(conference);
    for (const ConferenceContainer::Client& m : conferences_.GetMembers(conference)) {
        if (m.id == userId) return true;
        // In a stored conference, entries the registry makes for joiners who are no members are
        // no membership: they would close an open conference to everybody after its first guest.
        closed = closed || !m.temp;
    }
    return !closed;
}

// Who joins where, as the join's steps find it.
struct Conferences::JoinRequest {
    JoinRequest(const Session& s, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& c)
        : session(s), cmd(c) {}

    const Session& session;
    const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd;
    Client client;  // the joiner's entry
    int64_t conferenceId = -1;
    int64_t founder = -1;
    ConferenceAccess access;
    uint32_t grants = 0;            // her member word in the conference
    // The bits of it the join gives beyond her stored word and the conference's type, which
    // hold for her stay (ConferenceContainer::Client::derived).
    uint32_t derived = 0;
    uint32_t conferenceGrants = 0;  // the conference's own word
    TimeWindow window;
    std::string name;  // the conference's, read once she is in
    // Who was present when she was answered, her own entry among them, and her record and
    // order there as the others are shown them.
    std::vector<ConferenceContainer::Client> present;
    Client shown;
    uint32_t order = 0;

    // The conference's tag: the one she asked for, until her seat is taken; then the one it
    // holds then. Only for what she and the others are told and what is written down: once she
    // has found the conference, every step names it by its id (Key()), which a rename
    // does not change.
    std::string tag = cmd.tag;

    int64_t UserId() const { return client.id; }
    const std::string& Tag() const { return tag; }
    ConferenceKey Key() const { return ConferenceKey::Id(conferenceId); }
};

// What a join has given the joiner so far, each set by the step that gives it, in this order.
// Her statistics rows are not among them: they are kept on her entry, and whoever takes the
// entry out closes them.
struct Conferences::JoinTaken {
    bool entry = false;     // her entry in the conference (TakeEntry)
    bool answered = false;  // the member list and the success answer (AnswerJoiner)
    bool streams = false;   // receivers of the others' streams placed for her (MeetOthers)
};

void Conferences::ConnectToConference(const Session& session,
                                      const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) {
    JoinRequest join(session, cmd);
    if (!AdmitJoiner(join) || !WithinJoinRate(session, join.UserId(), join.Tag()) ||
        !ResolveJoinGrants(join)) {
        return;
    }
    LeaveOtherConferences(join);
    JoinTaken taken;
    if (!TakeEntry(join, taken)) {
        Refuse(session, kAdmissionRefused);
        return;
    }
    AnswerJoiner(join, taken);
    MeetOthers(join, taken);
    OpenCallStats(join);
    SettleJoin(join, taken);
}

bool Conferences::AdmitJoiner(JoinRequest& join) {
    const Session& session = join.session;
    join.client = clients_.GetClient(session);
    if (join.client.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::ConnectToConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return false;
    }
    const int64_t userId = join.UserId();
    const std::string& tag = join.Tag();
    join.conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(tag));
    if (join.conferenceId == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "ConnectToConference error, client {0:d} tries to connect to not existing conference "
            "{1}",
            userId, tag);
        return Refuse(session, JoinResult::NotFound);
    }
    join.founder = conferences_.GetConferenceFounder(join.conferenceId);
    if (join.founder != userId && WasTakenFrom(userId, tag, join.conferenceId)) {
        // Her client means the temporary conference she made under the tag, which a stored
        // one has since replaced: she is not put into somebody else's conference unawares.
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "Client {0:d} not let into conference {1}: it took the tag of the client's own temp "
            "conference",
            userId, tag);
        return Refuse(session, JoinResult::NotAllowed);
    }
    join.access = integration_.ResolveConference(tag, join.cmd.join_token);
    const bool exempt = (join.access.partnerRoom && !join.access.role.empty()) ||
                        join.client.type == kExemptMemberType || userId == join.founder;
    if (!exempt && !CheckConnectToConferenceAllowed(userId, join.Key())) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::info,
                              "Client {0:d} not allowed connecting to conference {1}", userId, tag);
        return Refuse(session, JoinResult::NotAllowed);
    }
    return true;
}

// Her stored grants, the founder's presenter grant and her partner-room role's grants decide
// whether an expired window lets her in; then the speaker and consolidator grants are added.
bool Conferences::ResolveJoinGrants(JoinRequest& join) {
    const int64_t userId = join.UserId();
    join.grants = GetUsersConferenceGrants(userId, join.conferenceId);
    if (userId == join.founder) join.grants |= MemberGrant::presenter;
    join.grants = integration_.ApplyRoleGrants(join.access, join.grants);
    if (!WithinTimeWindow(join)) return false;
    if (userId == join.founder) join.derived |= MemberGrant::presenter | MemberGrant::speaker;
    if (SpeakerRule::Speaks(conferences_.GetConfType(join.Key()), join.grants, join.derived)) {
        join.grants |= MemberGrant::speaker;
    }
    if ((join.client.grants & kGrantTransportConsolidator) != 0) {
        join.grants |= MemberGrant::transport_consolidator;
        join.derived |= MemberGrant::transport_consolidator;
    }
    join.conferenceGrants = conferences_.GetConferenceGrants(join.Key());
    return true;
}

// The conference's current window; an expired one admits only a manager, whose entry clears
// the runtime limit (the schedule's window then stands).
bool Conferences::WithinTimeWindow(JoinRequest& join) {
    const int64_t userId = join.UserId();
    const std::string& tag = join.Tag();
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const int64_t now = Now();
    join.window = ResolveActiveConferenceTimeWindow(conn, join.conferenceId, now, *error_);
    if (join.window.end == 0 || now < join.window.end) return true;
    if (!IsConferenceManager(userId, join.founder, join.grants)) {
        system_->info(
            "ConnectToConference denied by expired conference time limit (client_id: "
            "{0:d}, conference: {1})",
            userId, tag);
        return Refuse(join.session, JoinResult::TimeLimitExpired);
    }
    if (const db::result r =
            db::exec(conn, "delete from conference_runtime_limits where conference_id = ?",
                     join.conferenceId);
        !r) {
        error_->error("ConnectToConference :: Runtime limit of {0} not cleared: {1}", tag,
                      r.message());
    }
    join.window = FindActiveScheduledConferenceWindow(conn, join.conferenceId, now, *error_);
    system_->info(
        "Expired conference runtime time limit cleared by moderator entry (client_id: {}, "
        "conference: {}, restored_ends_at: {})",
        userId, tag, join.window.end);
    return true;
}

void Conferences::LeaveOtherConferences(const JoinRequest& join) {
    for (const int64_t other : conferences_.GetConnectedClientConferenceIds(join.session)) {
        if (other == join.conferenceId) continue;
        system_->warn(
            "ConnectToConference :: Disconnecting stale conference membership before switching "
            "conference (client_id: {0}, from: {1}, to: {2})",
            join.UserId(), conferences_.GetConferenceTag(other), join.Tag());
        DisconnectFromConference(join.session, ConferenceKey::Id(other));
    }
}

bool Conferences::TakeEntry(JoinRequest& join, JoinTaken& taken) {
    const Session& session = join.session;
    const int64_t userId = join.UserId();
    const MediaFlags media =
        MediaAtEntry({join.cmd.has_camera, join.cmd.has_microphone, join.cmd.has_demonstration},
                     join.conferenceGrants, join.grants);
    const uint32_t wantedOrder = GetUsersConferenceOrder(userId, join.conferenceId);
    // The conference she was admitted to, under whatever tag it holds by now.
    const ConferenceKey conference = join.Key();
    if (!conferences_.TryAddClient(conference, userId, session, join.grants, wantedOrder,
                                   media.camera, media.microphone, media.demonstration,
                                   join.derived)) {
        return false;
    }
    taken.entry = true;
    if (std::string now = conferences_.GetConferenceTag(join.conferenceId); !now.empty()) {
        join.tag = std::move(now);
    }
    join.name = conferences_.GetConferenceName(conference);
    // A stay she is already in (she joins again) keeps its rows.
    if (conferences_.GetStayRows(conference, session).attendance_id <= 0) {
        const int64_t attendance = statistics_.StartAttendance(join.Tag(), join.name, userId);
        // Her entry was taken out meanwhile (a shutdown, a leave, a logout), with the rows it
        // held then: nobody would ever close this one, so it ends here.
        if (attendance > 0 && !conferences_.KeepAttendance(conference, session, attendance)) {
            statistics_.FinishAttendance(attendance);
        }
    }
    integration_.ConferenceConnected(join.access, join.conferenceId, userId, join.grants);
    return true;
}

void Conferences::AnswerJoiner(JoinRequest& join, JoinTaken& taken) {
    const Session& session = join.session;
    const ConferenceKey conference = join.Key();
    // Who is present and what she sees of each, on one state of the conference.
    const ConferenceMedia::Snapshot now = media_->Take(conference);
    join.present = now.Entries();
    join.shown = join.client;
    std::vector<Proto::Member> view;
    for (const ConferenceContainer::Client& e : join.present) {
        const Client p = e.session == session ? join.client : clients_.GetClient(e.session);
        if (p.id == -1) continue;
        view.push_back(ViewOf(p, e.order, e.grants, now.Of(e.session, session)));
        if (e.id == join.UserId()) {
            join.shown = p;
            join.order = e.order;
        }
    }
    session->write(Proto::CHANGE_MEMBER_STATE::Command(view).Serialize());
    session->write(Answer(JoinResult::Success, join.conferenceId, join.conferenceGrants,
                          join.founder, join.Tag(), join.name,
                          conferences_.GetConferenceTemp(conference),
                          static_cast<uint64_t>(std::max<int64_t>(join.window.start, 0)),
                          static_cast<uint64_t>(std::max<int64_t>(join.window.end, 0)))
                       .Serialize());
    taken.answered = true;
    if (const uint32_t layout = conferences_.GetConferenceLayout(conference); layout != 0) {
        Proto::MEMBER_ACTION::Command notice(Proto::MEMBER_ACTION::Action::Layout,
                                             Proto::MEMBER_ACTION::Result::Undefined, -1, "");
        notice.grants = layout;
        session->write(notice.Serialize());
    }
}

void Conferences::MeetOthers(const JoinRequest& join, JoinTaken& taken) {
    const Session& session = join.session;
    // The sights as they stand once she has been answered.
    const ConferenceMedia::Snapshot now = media_->Take(join.Key());
    const ConferenceContainer::Client* self = now.Find(session.get());
    for (const ConferenceContainer::Client& e : join.present) {
        if (e.id != join.UserId()) {
            const Proto::Member seen =
                ViewOf(join.shown, join.order, join.grants, now.Of(session, e.session));
            e.session->write(Proto::CHANGE_MEMBER_STATE::Command(seen).Serialize());
        }
        const ConferenceContainer::Client* other = now.Find(e.session.get());
        if (e.session == session || self == nullptr || other == nullptr) continue;
        media_->Offer(*other, session, now.Of(*other, *self));
    }
    taken.streams = true;
    if (join.cmd.connect_members && IsConferenceManager(join.UserId(), join.founder, join.grants)) {
        InviteAbsentMembers(join);
    }
}

void Conferences::InviteAbsentMembers(const JoinRequest& join) {
    std::unordered_set<int64_t> presentIds;
    for (const ConferenceContainer::Client& e : join.present) presentIds.insert(e.id);
    const std::string invitation =
        Proto::SCHEDULE_CONNECT::Command(join.Tag(), join.name, 0).Serialize();
    for (const ConferenceContainer::Client& m : conferences_.GetMembers(join.Key())) {
        if (presentIds.count(m.id) != 0) continue;
        for (const Session& s : clients_.GetCommandSessions(m.id)) {
            s->write(std::string(invitation));
        }
    }
}

void Conferences::OpenCallStats(const JoinRequest& join) {
    // A stay she is already in (she joins again) keeps its row.
    if (conferences_.GetStayRows(join.Key(), join.session).stat_id >= 1) return;
    const int64_t id = StartCallStats(join.Tag(), join.UserId());
    if (id < 1 || conferences_.KeepCallStats(join.Key(), join.session, id)) return;
    // Her entry was taken out of the conference (a shutdown, a leave, a logout, a reconnect that
    // moved it to the new session) while the row was written: the row is closed now, as no one
    // else knows of it.
    CloseCallStats(id);
    system_->info("Call statistics of client {0:d} in {1} closed at once: the stay has ended",
                  join.UserId(), join.Tag());
}

// A leave that shut the conference down while she was joining has put her out with the others
// and closed the rows her entry held then (a row opened since was closed at once); what else
// the join gave her since is undone.
void Conferences::SettleJoin(const JoinRequest& join, const JoinTaken& taken) {
    const Session& session = join.session;
    const bool admitted = conferences_.IsClientConnected(join.Key(), session);
    if (admitted && clients_.GetId(session) == 0) {
        // Her entry went before she was admitted (a reconnect restored it under its new
        // session, or a logout ended it), so no ending path will take this session out: it
        // leaves as any other would, so that nobody keeps seeing it in the conference.
        system_->info("Client {0:d} leaves conference {1} at once: the session ended during the "
                      "join",
                      join.UserId(), join.Tag());
        LeaveConference(session, join.Key(), join.UserId());
        return;
    }
    if (!admitted) return UndoJoin(join, taken);
    ParticipantsChanged(join.Key());
    system_->info("Client {0:d} connected to the conference: {1}", join.UserId(), join.Tag());
}

// What the steps gave her, taken back in reverse of JoinTaken's order: the receivers placed for
// her withdrawn, her success answer followed by the notice that she is out. Her entry, and the
// rows on it, the shutdown has taken already.
void Conferences::UndoJoin(const JoinRequest& join, const JoinTaken& taken) {
    const Session& session = join.session;
    if (taken.streams) media_->EndStay(session);
    if (taken.answered) {
        session->write(Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize());
    }
    system_->info("Client {0:d} put out of conference {1}: it shut down during the join",
                  join.UserId(), join.Tag());
    ParticipantsChanged(join.Key());
}

int64_t Conferences::StartCallStats(std::string_view tag, int64_t userId) {
    db::connection conn(db::dbms::sqlite, historyDbPath_, db::reuse::thread);
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r) {
        r = db::exec(conn,
                     "insert into call_stats (conference_tag, client_id, time_start) values (?, "
                     "?, ?)",
                     tag, userId, Now());
    }
    int64_t id = 0;
    if (r) {
        const auto row = db::scalar<int64_t>(conn, "select last_insert_rowid()");
        r = row.status();
        if (row.has_value()) id = *row;
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error(
            "ConnectToConference :: Call statistics not started (client_id: {0:d}, "
            "conference: {1}): {2}",
            userId, tag, r.message());
        return 0;
    }
    return id;
}

void Conferences::FinishCallStats(const StayRows& rows) {
    CloseCallStats(rows.stat_id);
    if (rows.attendance_id > 0) statistics_.FinishAttendance(rows.attendance_id);
}

void Conferences::CloseCallStats(int64_t statId) {
    if (statId < 1) return;
    db::connection conn(db::dbms::sqlite, historyDbPath_, db::reuse::thread);
    if (const db::result r = db::exec(
            conn, "update call_stats set time_end = ? where id = ? and time_end is null", Now(),
            statId);
        !r) {
        error_->error("FinishCallStats :: Row {0:d} not finished: {1}", statId, r.message());
    }
}

}  // namespace Processor
