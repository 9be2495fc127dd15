// The conference lists every session keeps, as the conference area asks for them, and the
// bound on a user's joins that keeps one member from making every list change all the time.
// The lists themselves are built and sent by ConferenceListRefresher.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/LogText.h"
#include "common/SourceLog.h"
#include "processor/conference/ConferenceListRefresher.h"
#include "processor/conference/ConferenceMemberView.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/UserRateBound.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdConnectToConferenceResponse.h"

namespace Processor {

namespace {

Common::SourceLogThrottle& RefusalLog() { return Common::SourceLogThrottle::Shared(); }

// A join refused for its rate: the registry did not admit it.
constexpr auto kAdmissionRefused = static_cast<Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result>(4);

}  // namespace

void Conferences::ConferencesList(const Session& session) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::ConferencesList :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    listRefresher_->RequestList(session, userId);
}

void Conferences::ConferencesListAtLogon(const Session& session) {
    if (clients_.GetId(session) == 0) return ConferencesList(session);  // logs the refusal
    listRefresher_->SendList(session);
}

void Conferences::RefreshConferenceLists() { listRefresher_->ChangedAll(); }

void Conferences::ConferenceListChanged(int64_t conferenceId) {
    listRefresher_->Changed(conferenceId);
}

void Conferences::ConferenceListChangedSilently(int64_t conferenceId) {
    listRefresher_->ChangedSilently(conferenceId);
}

void Conferences::TellLists(std::function<void()> write) {
    listRefresher_->Tell(std::move(write));
}

void Conferences::TellMembers(int64_t conferenceId) {
    TellLists([this, conferenceId] {
        SendConferenceToItsMembers(conferenceId, mainDbPath_, conferences_, clients_, users_,
                                   *error_);
    });
}

void Conferences::ParticipantsChanged(const ConferenceKey& conference) {
    if (conference.ById()) return listRefresher_->ParticipantsChanged(conference.id());
    listRefresher_->ParticipantsChanged(conference.tag());
}

bool Conferences::WithinJoinRate(const Session& session, int64_t userId, std::string_view tag) {
    const std::vector<std::string> stays = conferences_.GetConnectedClientConferenceTags(session);
    if (std::find(stays.begin(), stays.end(), tag) != stays.end()) return true;  // no new entry
    bool within = false;
    {
        std::lock_guard lock(joinRateMutex_);
        within = joinRate_->Take(userId, UserRateBound::Clock::now());
    }
    if (within) return true;
    Common::LogFromSource(RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
                          "ConnectToConference :: Client {0:d} joins too often, refused to {1}",
                          userId, Common::EscapeForLog(tag));
    session->write(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(kAdmissionRefused).Serialize());
    return false;
}

}  // namespace Processor
