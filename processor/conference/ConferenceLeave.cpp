// Leaving conferences: the others told, the leaver's media withdrawn and her rows closed, and the
// shutdown of a conference whose managers have all left.
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "common/SourceLog.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdChangeMemberState.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

}  // namespace

void Conferences::DisconnectFromConference(const Session& session) {
    const int64_t conferenceId = conferences_.GetConnectedClientConferenceId(session);
    DisconnectFromConference(session, conferenceId == -1 ? ConferenceKey::Tag(std::string_view())
                                                         : ConferenceKey::Id(conferenceId));
}

void Conferences::DisconnectFromConference(const Session& session,
                                           const ConferenceKey& conference) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::DisconnectFromConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    if (!conference.ById() && conference.tag().empty()) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::info,
            "Processor::DisconnectFromConference :: Ignore late disconnect, session not in "
            "conference");
        return;
    }
    LeaveConference(session, conference, userId);
}

void Conferences::LeaveConference(const Session& session, const ConferenceKey& conference,
                                  int64_t userId, const ConferenceContainer::Told& told) {
    // Who stays, and whether the conference shuts down, is decided in the step that removes
    // her, on the conference as it stands then (its founder, its kind, her grants there), and
    // a shutdown removes there exactly those it tells and closes below: a join that comes later
    // meets an open conference, never a half-shut one. The entries leave with the rows they
    // hold, which this leave closes: a logout or a join of theirs that crosses it never meets
    // rows of a stay that has ended. The conference is named by its id from then on: a rename
    // that crosses the leave changes nothing of it. Those a shutdown puts out are told so in
    // that step (that she left, then that they are out), and so is she when she is put out:
    // whatever any of them is answered afterwards (a join, here or elsewhere) comes after it.
    const std::string leftNotice =
        Proto::CHANGE_MEMBER_STATE::Command(Proto::Member(userId, Proto::MemberState::Online))
            .Serialize();
    ConferenceContainer::Told putOut = PutOutFrames();
    putOut.insert(putOut.begin(), leftNotice);
    LeaveOutcome outcome = LeaveOutcome::Stays;
    ConferenceContainer::Client left;
    std::vector<ConferenceContainer::Client> remaining;
    bool shutdown = false;
    int64_t conferenceId = -1;
    std::string tag;
    const bool wasIn = conferences_.LeaveClient(
        conference, session,
        [&](const ConferenceContainer::Conference& conf, const ConferenceContainer::Client& e) {
            conferenceId = conf.id;
            tag = conf.tag;
            std::vector<RemainingParticipant> rest;
            rest.reserve(conf.clients.size());
            for (const ConferenceContainer::Client& c : conf.clients) {
                rest.push_back({c.id, c.grants});
            }
            const bool manager = IsConferenceManager(userId, conf.founder_id, e.grants);
            outcome = DecideLeave(conf.temp, manager, conf.founder_id, rest);
            return outcome == LeaveOutcome::ShutsDown;
        },
        left, remaining, shutdown, told, putOut);
    // Otherwise another path (a kick, a shutdown, a second leave) has ended her stay, told the
    // others and closed her rows.
    if (!wasIn) return;
    // Her media is withdrawn before anyone who stays is told she left.
    media_->EndStay(session);
    if (outcome == LeaveOutcome::RetainedByModerator) {
        system_->info(
            "Processor::DisconnectFromConference :: Conference {0} retained after manager {1:d} "
            "left because a moderator is still connected",
            tag, userId);
    }

    if (!shutdown) {
        for (const ConferenceContainer::Client& e : remaining) {
            e.session->write(std::string(leftNotice));
        }
    }
    media_->TellDevicesGone(session, userId, remaining);
    if (shutdown) {
        for (const ConferenceContainer::Client& e : remaining) {
            FinishCallStats(e.rows);
            media_->EndStay(e.session);
        }
        const size_t removed = remaining.size();
        system_->info(
            "Processor::DisconnectFromConference :: Conference {0} shutdown after client {1:d} "
            "left, disconnected clients: {2:d}",
            tag, userId, removed);
    }
    FinishCallStats(left.rows);
    ParticipantsChanged(ConferenceKey::Id(conferenceId));
    system_->info("Client {0:d} disconnected from conference {1}", userId, tag);
}

}  // namespace Processor
