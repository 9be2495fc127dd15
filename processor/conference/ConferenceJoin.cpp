// Joining and leaving conferences: admission, member grants, time windows, the notices between
// participants, stream offers, call statistics and the shutdown of a conference whose managers
// have all left.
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
#include "processor/conference/StreamOffer.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserGrant.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdConnectToConferenceResponse.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDisconnectFromConference.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdScheduleConnect.h"
#include "translator/Proof.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using JoinResult = Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result;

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

bool Conferences::CheckConnectToConferenceAllowed(int64_t userId, std::string_view tag) const {
    // A temporary conference is never open: its member entries (its founder's and those of the
    // users its managers invited) are its whole access list, temporary as they all are.
    bool closed = conferences_.GetConferenceTemp(tag);
    for (const ConferenceContainer::Client& m : conferences_.GetMembers(tag)) {
        if (m.id == userId) return true;
        // In a stored conference, entries the registry makes for joiners who are no members are
        // no membership: they would close an open conference to everybody after its first guest.
        closed = closed || !m.temp;
    }
    return !closed;
}

void Conferences::ConnectToConference(const Session& session,
                                      const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) {
    using Answer = Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command;
    const Client client = clients_.GetClient(session);
    if (client.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::ConnectToConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    const int64_t userId = client.id;
    const std::string& tag = cmd.tag;
    const auto refuse = [&](JoinResult result) { session->write(Answer(result).Serialize()); };

    const int64_t conferenceId = conferences_.GetConferenceId(tag);
    if (conferenceId == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "ConnectToConference error, client {0:d} tries to connect to not existing conference "
            "{1}",
            userId, tag);
        return refuse(JoinResult::NotFound);
    }
    const int64_t founder = conferences_.GetConferenceFounder(tag);
    if (founder != userId && WasTakenFrom(userId, tag, conferenceId)) {
        // Her client means the temporary conference she made under the tag, which a stored
        // one has since replaced: she is not put into somebody else's conference unawares.
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "Client {0:d} not let into conference {1}: it took the tag of the client's own temp "
            "conference",
            userId, tag);
        return refuse(JoinResult::NotAllowed);
    }
    const ConferenceAccess access = integration_.ResolveConference(tag, cmd.join_token);
    const bool exempt = (access.partnerRoom && !access.role.empty()) ||
                        client.type == kExemptMemberType || userId == founder;
    if (!exempt && !CheckConnectToConferenceAllowed(userId, tag)) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::info,
                              "Client {0:d} not allowed connecting to conference {1}", userId, tag);
        return refuse(JoinResult::NotAllowed);
    }
    uint32_t grants = GetUsersConferenceGrants(userId, conferenceId);
    if (userId == founder) grants |= MemberGrant::presenter;
    grants = integration_.ApplyRoleGrants(access, grants);

    TimeWindow window;
    {
        db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
        const int64_t now = Now();
        window = ResolveActiveConferenceTimeWindow(conn, conferenceId, now, *error_);
        if (window.end != 0 && window.end <= now) {
            if (!IsConferenceManager(userId, founder, grants)) {
                system_->info(
                    "ConnectToConference denied by expired conference time limit (client_id: "
                    "{0:d}, conference: {1})",
                    userId, tag);
                return refuse(JoinResult::TimeLimitExpired);
            }
            if (const db::result r =
                    db::exec(conn, "delete from conference_runtime_limits where conference_id = ?",
                             conferenceId);
                !r) {
                error_->error("ConnectToConference :: Runtime limit of {0} not cleared: {1}", tag,
                              r.message());
            }
            window = FindActiveScheduledConferenceWindow(conn, conferenceId, now, *error_);
            system_->info(
                "Expired conference runtime time limit cleared by moderator entry (client_id: {}, "
                "conference: {}, restored_ends_at: {})",
                userId, tag, window.end);
        }
    }
    if (conferences_.GetConfType(tag) == Proto::ConferenceType::Symmetric || userId == founder) {
        grants |= MemberGrant::speaker;
    }
    if ((client.grants & kGrantTransportConsolidator) != 0) {
        grants |= MemberGrant::transport_consolidator;
    }
    const uint32_t conferenceGrants = conferences_.GetConferenceGrants(tag);

    for (const std::string& other : conferences_.GetConnectedClientConferenceTags(session)) {
        if (other == tag) continue;
        system_->warn(
            "ConnectToConference :: Disconnecting stale conference membership before switching "
            "conference (client_id: {0}, from: {1}, to: {2})",
            userId, other, tag);
        DisconnectFromConference(session, other);
    }

    const MediaFlags media = MediaAtEntry(
        {cmd.has_camera, cmd.has_microphone, cmd.has_demonstration}, conferenceGrants, grants);
    const uint32_t wantedOrder = GetUsersConferenceOrder(userId, conferenceId);
    if (!conferences_.TryAddClient(tag, userId, session, grants, wantedOrder, media.camera,
                                   media.microphone, media.demonstration)) {
        return refuse(kAdmissionRefused);
    }
    const std::string name = conferences_.GetConferenceName(tag);
    if (clients_.GetConferenceAttendanceId(session) == 0) {
        const int64_t attendance = statistics_.StartAttendance(tag, name, userId);
        // A reconnect that restored her entry under its new session meanwhile took the entry
        // away: nobody would ever close the row, so it ends here.
        if (!clients_.SetConferenceAttendanceId(session, attendance)) {
            statistics_.FinishAttendance(attendance);
        }
    }
    integration_.ConferenceConnected(access, conferenceId, userId, grants);

    // The joiner learns who is present, then its answer.
    const std::vector<ConferenceContainer::Client> present = conferences_.GetClients(tag);
    std::vector<Proto::Member> view;
    Client joiner = client;
    uint32_t joinerOrder = 0;
    for (const ConferenceContainer::Client& e : present) {
        const Client p = e.session == session ? client : clients_.GetClient(e.session);
        if (p.id == -1) continue;
        view.push_back(ViewOf(p, e.order, e.grants,
                              conferences_.IsCameraVisible(tag, e.session, session, true),
                              conferences_.IsMicrophoneHear(tag, e.session, session, true),
                              conferences_.IsDemonstrationVisible(tag, e.session, session, true)));
        if (e.id == userId) {
            joiner = p;
            joinerOrder = e.order;
        }
    }
    session->write(Proto::CHANGE_MEMBER_STATE::Command(view).Serialize());
    session->write(Answer(JoinResult::Success, conferenceId, conferenceGrants, founder, tag, name,
                          conferences_.GetConferenceTemp(tag),
                          static_cast<uint64_t>(std::max<int64_t>(window.start, 0)),
                          static_cast<uint64_t>(std::max<int64_t>(window.end, 0)))
                       .Serialize());
    if (const uint32_t layout = conferences_.GetConferenceLayout(tag); layout != 0) {
        Proto::MEMBER_ACTION::Command notice(Proto::MEMBER_ACTION::Action::Layout,
                                             Proto::MEMBER_ACTION::Result::Undefined, -1, "");
        notice.grants = layout;
        session->write(notice.Serialize());
    }

    // The others learn of the joiner, and the joiner is offered their streams.
    std::unordered_set<int64_t> present_ids;
    const std::string mediaAddress = media_.MediaAddress();
    for (const ConferenceContainer::Client& e : present) {
        present_ids.insert(e.id);
        if (e.id != userId) {
            const Proto::Member seen =
                ViewOf(joiner, joinerOrder, grants,
                       conferences_.IsCameraVisible(tag, session, e.session, true),
                       conferences_.IsMicrophoneHear(tag, session, e.session, true),
                       conferences_.IsDemonstrationVisible(tag, session, e.session, true));
            e.session->write(Proto::CHANGE_MEMBER_STATE::Command(seen).Serialize());
        }
        if (e.session != session) OfferStreams(tag, e, session, mediaAddress);
    }

    // Only a manager pulls the absent members in.
    if (cmd.connect_members && IsConferenceManager(userId, founder, grants)) {
        const std::string invitation = Proto::SCHEDULE_CONNECT::Command(tag, name, 0).Serialize();
        for (const ConferenceContainer::Client& m : conferences_.GetMembers(tag)) {
            if (present_ids.count(m.id) != 0) continue;
            for (const Session& s : clients_.GetCommandSessions(m.id)) {
                s->write(std::string(invitation));
            }
        }
    }

    if (clients_.GetStatId(session) < 1) StartCallStats(session, tag, userId);
    // A leave that shut the conference down while she was joining has put her out with the
    // others; what she was sent and what was opened since (her answer, her rows) is undone the
    // same way. A shutdown after this point finds her rows open and closes them itself.
    const std::vector<std::string> stays = conferences_.GetConnectedClientConferenceTags(session);
    const bool admitted = std::find(stays.begin(), stays.end(), tag) != stays.end();
    if (admitted && clients_.GetId(session) == 0) {
        // Her entry went before she was admitted (a reconnect restored it under its new
        // session, or a logout ended it), so no ending path will take this session out: it
        // leaves as any other would, so that nobody keeps seeing it in the conference.
        system_->info("Client {0:d} leaves conference {1} at once: the session ended during the "
                      "join",
                      userId, tag);
        LeaveConference(session, tag, userId);
        return;
    }
    if (!admitted) {
        FinishCallStats(session);
        media_.WithdrawConferenceMedia(session);
        session->write(Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize());
        system_->info("Client {0:d} put out of conference {1}: it shut down during the join",
                      userId, tag);
        RefreshConferenceLists();
        return;
    }
    RefreshConferenceLists();
    system_->info("Client {0:d} connected to the conference: {1}", userId, tag);
}

void Conferences::OfferStreams(std::string_view tag, const ConferenceContainer::Client& owner,
                               const Session& viewer, const std::string& mediaAddress) {
    const DeviceContainer::Map devices = clients_.GetDevices(owner.session);
    if (devices.empty()) return;
    StreamSource source;
    source.owner = owner.session;
    source.ownerId = owner.id;
    source.ownerName = clients_.GetName(owner.session);
    source.secureKey = clients_.GetSecureKey(owner.session);
    const bool camera = conferences_.IsCameraVisible(tag, owner.session, viewer, true);
    const bool screen = conferences_.IsDemonstrationVisible(tag, owner.session, viewer, true);
    const bool microphone = conferences_.IsMicrophoneHear(tag, owner.session, viewer, true);
    for (const auto& [deviceId, device] : devices) {
        if (!OffersDevice(device.type, camera, screen, microphone)) continue;
        source.deviceId = static_cast<uint32_t>(deviceId);
        source.device = device;
        OfferDevice(source, viewer, mediaAddress);
    }
}

bool Conferences::OfferDevice(const StreamSource& source, const Session& viewer,
                              const std::string& mediaAddress) {
    // A viewer that already receives the device (it joins the conference it is in again) is
    // offered the receiver it has: a rejoin neither grows the stream's receivers nor its list.
    if (const uint32_t held = translators_.ReceiverOf(source.deviceId, clients_.GetSSRCs(viewer));
        held != 0) {
        const auto offer =
            MakeStreamOffer(source, held, translators_.Find(source.deviceId), mediaAddress);
        if (!offer) return false;
        viewer->write(offer->Serialize());
        return true;
    }
    const uint32_t ssrc = media_.NextSsrc();
    const TranslatorPool::Receiver placed =
        media_.PlaceReceiver(viewer, source.deviceId, ssrc, viewer, "ConnectToConference");
    const auto offer = MakeStreamOffer(source, ssrc, placed, mediaAddress);
    if (!offer) {
        if (!placed.full && !placed.viewerFull) {
            system_->debug("Processor :: Device {0:d} of client {1:d} is not on the relay",
                           source.deviceId, source.ownerId);
        }
        return false;
    }
    clients_.AddSSRC(viewer, ssrc);
    if (!media_.KeepSubscription(source.owner, viewer, source.deviceId, ssrc)) return false;
    viewer->write(offer->Serialize());
    return true;
}

void Conferences::StartCallStats(const Session& session, std::string_view tag, int64_t userId) {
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
        return;
    }
    if (clients_.SetStatId(session, id)) return;
    // The entry went (a reconnect restored it under its new session, or it was logged out)
    // while the row was written: the row is closed now, as no one else knows of it.
    if (const db::result closed = db::exec(
            conn, "update call_stats set time_end = ? where id = ? and time_end is null", Now(),
            id);
        !closed) {
        error_->error("StartCallStats :: Row {0:d} not finished: {1}", id, closed.message());
    }
    system_->info("Call statistics of client {0:d} in {1} closed at once: the session has gone",
                  userId, tag);
}

void Conferences::FinishCallStats(const Session& session) {
    if (const int64_t statId = clients_.GetStatId(session); statId > 0) {
        db::connection conn(db::dbms::sqlite, historyDbPath_, db::reuse::thread);
        if (const db::result r = db::exec(
                conn, "update call_stats set time_end = ? where id = ? and time_end is null", Now(),
                statId);
            !r) {
            error_->error("FinishCallStats :: Row {0:d} not finished: {1}", statId, r.message());
        }
        clients_.SetStatId(session, -1);
    }
    if (const int64_t attendance = clients_.GetConferenceAttendanceId(session); attendance > 0) {
        statistics_.FinishAttendance(attendance);
        clients_.SetConferenceAttendanceId(session, 0);
    }
}

void Conferences::DisconnectFromConference(const Session& session) {
    if (clients_.GetId(session) == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::DisconnectFromConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::info,
            "Processor::DisconnectFromConference :: Ignore late disconnect, session not in "
            "conference");
        return;
    }
    DisconnectFromConference(session, tag);
}

void Conferences::DisconnectFromConference(const Session& session, std::string_view tag) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::DisconnectFromConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    if (tag.empty()) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::info,
            "Processor::DisconnectFromConference :: Ignore late disconnect, session not in "
            "conference");
        return;
    }
    LeaveConference(session, tag, userId);
}

void Conferences::LeaveConference(const Session& session, std::string_view tag, int64_t userId) {
    const uint32_t leaverGrants = conferences_.GetClientGrants(tag, session);
    const int64_t founder = conferences_.GetConferenceFounder(tag);
    const bool temporary = conferences_.GetConferenceTemp(tag);
    const bool manager = IsConferenceManager(userId, founder, leaverGrants);

    // Who stays, and whether the conference shuts down, is decided in the step that removes
    // her, and a shutdown removes there exactly those it tells and closes below: a join that
    // comes later meets an open conference, never a half-shut one.
    LeaveOutcome outcome = LeaveOutcome::Stays;
    std::vector<ConferenceContainer::Client> remaining;
    bool shutdown = false;
    const bool left = conferences_.LeaveClient(
        tag, session,
        [&](const std::vector<ConferenceContainer::Client>& stay) {
            std::vector<RemainingParticipant> rest;
            rest.reserve(stay.size());
            for (const ConferenceContainer::Client& e : stay) rest.push_back({e.id, e.grants});
            outcome = DecideLeave(temporary, manager, founder, rest);
            return outcome == LeaveOutcome::ShutsDown;
        },
        remaining, shutdown);
    if (!left) {
        // Another path (a kick, a shutdown, a second leave) has ended her stay and told the
        // others; her own rows are closed all the same.
        FinishCallStats(session);
        return;
    }
    // Her media is withdrawn before anyone is told she left.
    media_.WithdrawConferenceMedia(session);
    if (outcome == LeaveOutcome::RetainedByModerator) {
        system_->info(
            "Processor::DisconnectFromConference :: Conference {0} retained after manager {1:d} "
            "left because a moderator is still connected",
            tag, userId);
    }

    const std::string leftNotice =
        Proto::CHANGE_MEMBER_STATE::Command(Proto::Member(userId, Proto::MemberState::Online))
            .Serialize();
    const std::string putOut = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
    for (const ConferenceContainer::Client& e : remaining) {
        e.session->write(std::string(leftNotice));
        if (shutdown && e.session != session) e.session->write(std::string(putOut));
    }
    for (const auto& [deviceId, device] : clients_.GetDevices(session)) {
        const std::string withdrawn =
            Proto::DEVICE_DISCONNECT::Command(device.type, static_cast<uint32_t>(deviceId), userId)
                .Serialize();
        for (const ConferenceContainer::Client& e : remaining) {
            e.session->write(std::string(withdrawn));
        }
    }
    if (shutdown) {
        for (const ConferenceContainer::Client& e : remaining) {
            FinishCallStats(e.session);
            media_.WithdrawConferenceMedia(e.session);
        }
        const size_t removed = remaining.size();
        system_->info(
            "Processor::DisconnectFromConference :: Conference {0} shutdown after client {1:d} "
            "left, disconnected clients: {2:d}",
            tag, userId, removed);
    }
    FinishCallStats(session);
    RefreshConferenceLists();
    system_->info("Client {0:d} disconnected from conference {1}", userId, tag);
}

}  // namespace Processor
