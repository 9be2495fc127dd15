// The speaker toggle (with the sender's streams offered to or withdrawn from the others as the
// change settles) and raised hands and speak requests.
#include <spdlog/spdlog.h>

#include "common/SourceLog.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceJoinParts.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/MemberActionContext.h"
#include "processor/conference/MemberActionRules.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdWantSpeak.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Action = Proto::MEMBER_ACTION::Action;

// The server's own requests to a client carry actor -1 and no name.
constexpr int64_t kServerActor = -1;

// Tested with != 0 below, so either bit alone is enough to have the camera turned off when
// speaking ends; the microphone mask works the same way.
constexpr uint32_t kCameraOffWithoutSpeaking =
    ConferenceGrant::disable_camera_if_no_speak | ConferenceGrant::deny_turn_camera;
constexpr uint32_t kMicrophoneOffWithoutSpeaking =
    ConferenceGrant::disable_microphone_if_no_speak | ConferenceGrant::deny_turn_microphone;

}  // namespace

// The request carries no wanted state: the new one is worked out from the state held now, so two
// requests in a row cancel out in a conference that is not symmetric. The order matters: the first
// snapshot is taken before the change, Settle receives it afterwards, and the announcement goes
// out last, to the clients of the settled snapshot.
void Conferences::TurnSpeaker(const Session& session) {
    const Client sender = clients_.GetClient(session);
    if (sender.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::TurnSpeaker :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::err,
                              "Processor::TurnSpeaker session not connected to conference");
        return;
    }
    const bool symmetric =
        conferences_.GetConfType(ConferenceKey::Tag(tag)) == Proto::ConferenceType::Symmetric;
    const bool was = conferences_.IsClientSpeaker(ConferenceKey::Tag(tag), session);
    const uint32_t conferenceGrants = conferences_.GetConferenceGrants(ConferenceKey::Tag(tag));
    const bool manager =
        IsConferenceManager(sender.id, conferences_.GetConferenceFounder(ConferenceKey::Tag(tag)),
                            conferences_.GetClientGrants(ConferenceKey::Tag(tag), session));
    if (!MayTurnSpeaker(manager, was, conferenceGrants)) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
            "TurnSpeaker refused by conference policy (conference: {}, client_id: {}, grants: {})",
            tag, sender.id, conferenceGrants);
        // The sender's client learns that nothing changed.
        AnnounceMember(tag, session, sender, {ConferenceContainer::Client{sender.id, session}});
        return;
    }
    // What the others receive of her follows her speaking: settled between the sights before
    // and after the change.
    const ConferenceMedia::Snapshot before = media_->Take(ConferenceKey::Tag(tag));
    // In a symmetric conference the value is true whatever was holds, so nobody stops speaking
    // there; elsewhere it flips, a speaker (was true) getting false and a listener true.
    conferences_.SetClientSpeaker(ConferenceKey::Tag(tag), session, symmetric || !was);
    // Read back instead of assumed, so the device requests below follow what the registry really
    // holds after the change.
    const bool now = conferences_.IsClientSpeaker(ConferenceKey::Tag(tag), session);
    if (symmetric && was) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
            "Ignored attempt to disable broadcasting in symmetric conference (conference: {}, "
            "client_id: {})",
            tag, sender.id);
    }
    // Only the step from speaking to not speaking gets here. A device is asked off when the
    // member's own grants or the conference's call for it and the registry says she has that
    // device; with none of these bits set, a member who stops speaking keeps camera and
    // microphone.
    if (was && !now) {
        const uint32_t m = conferences_.GetClientGrants(ConferenceKey::Tag(tag), session);
        if (((m & (MemberGrant::readonly | MemberGrant::deny_camera)) != 0 ||
             (conferenceGrants & kCameraOffWithoutSpeaking) != 0) &&
            conferences_.IsClientHasCamera(ConferenceKey::Tag(tag), session)) {
            session->write(MemberActionNotice(Action::TurnOffCamera, kServerActor, "", 0));
        }
        if (((m & (MemberGrant::readonly | MemberGrant::deny_microphone)) != 0 ||
             (conferenceGrants & kMicrophoneOffWithoutSpeaking) != 0) &&
            conferences_.IsClientHasMicrophone(ConferenceKey::Tag(tag), session)) {
            session->write(MemberActionNotice(Action::TurnOffMicrophone, kServerActor, "", 0));
        }
    }

    // Keyed by the id from the first snapshot, not by the tag, so that both views belong to the
    // same conference even if the tag passes to another one in between.
    const ConferenceMedia::Snapshot after =
        media_->Settle(ConferenceKey::Id(before.Id()), before, {sender.id});
    AnnounceMember(after, session, sender, after.Entries());
}

// Serves two requests: without a raised hand value the wish to speak is passed to the managers and
// stored nowhere; with one, the hand is stored and announced to the conference's clients.
void Conferences::WantSpeak(const Session& session, const Proto::WANT_SPEAK::Command& cmd) {
    const Client sender = clients_.GetClient(session);
    if (sender.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::WantSpeak :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) return;
    if (!cmd.raised_hand_given) {
        const int64_t founder = conferences_.GetConferenceFounder(ConferenceKey::Tag(tag));
        // Stays false in a symmetric conference even for a speaker, since TurnSpeaker never clears
        // the state there and it tells a manager nothing.
        const bool isSpeak =
            conferences_.GetConfType(ConferenceKey::Tag(tag)) != Proto::ConferenceType::Symmetric &&
            conferences_.IsClientSpeaker(ConferenceKey::Tag(tag), session);
        const std::string request =
            Proto::WANT_SPEAK::Command(sender.id, sender.name, isSpeak).Serialize();
        for (const ConferenceContainer::Client& e :
             conferences_.GetClients(ConferenceKey::Tag(tag))) {
            // The sender is not left out: if she manages the conference, the request is written to
            // her as well. With no manager among the clients nothing is written.
            if (IsConferenceManager(e.id, founder, e.grants))
                e.session->write(std::string(request));
        }
        return;
    }
    // Set to the value given rather than flipped, so a repeated request leaves the same state; it
    // is announced again all the same.
    conferences_.SetClientRaisedHand(ConferenceKey::Tag(tag), session, cmd.raised_hand);
    AnnounceMember(tag, session, sender, conferences_.GetClients(ConferenceKey::Tag(tag)));
    system_->info("Conference raised hand changed (conference: {}, client_id: {}, raised: {})", tag,
                  sender.id, cmd.raised_hand);
}

}  // namespace Processor
