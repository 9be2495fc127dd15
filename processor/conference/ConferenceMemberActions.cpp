// Member actions inside a running conference: the entry checks and the rights rule, and the
// branches that work on the registry only (display order, layout, notices to managers, raised
// hands, reactions, music mode, microphone gain, the forwarded requests and the kick).
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/SourceLog.h"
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

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Action = Proto::MEMBER_ACTION::Action;
using Result = Proto::MEMBER_ACTION::Result;

// Highest reaction status accepted; SetReactionStatus takes 0 to 5 and refuses 6 and above.
constexpr uint32_t kMaxReactionStatus = 5;
constexpr uint32_t kMaxMusicMode = 1;

// Compares sessions, not user ids, so another session of the same user does not count as present.
bool StandsIn(const std::vector<ConferenceContainer::Client>& present,
              const Conferences::Session& session) {
    return std::any_of(present.begin(), present.end(),
                       [&](const ConferenceContainer::Client& e) { return e.session == session; });
}

}  // namespace

// The grants field carries whatever value belongs to the action: the layout for Layout, the
// percentage for MicrophoneGain. The id and name are those of the member who acted, not of the one
// receiving the notice.
std::string MemberActionNotice(Action action, int64_t actorId, const std::string& actorName,
                               uint32_t grants) {
    Proto::MEMBER_ACTION::Command notice(action, Result::Undefined, actorId, actorName);
    notice.grants = grants;
    return notice.Serialize();
}

std::string MemberActionRefusal() {
    return Proto::MEMBER_ACTION::Command(Result::Denied).Serialize();
}

// Entry point for each member action. The checks run from identity to conference to rights to
// target, and the branches rely on them having passed. A session without a client record or a
// conference gets no answer, only a log line; one that lacks the right or the target is answered
// with a refusal.
void Conferences::MemberAction(const Session& session, const Proto::MEMBER_ACTION::Command& cmd) {
    const Client actor = clients_.GetClient(session);
    if (actor.id == -1) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::err, "Processor::MemberAction session not connected");
        return;
    }
    std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::err,
                              "Processor::MemberAction session not connected to conference");
        return;
    }
    // Grants and founder come from the registry and not from the command, whose own grants field
    // is just the action's argument.
    const uint32_t actorGrants = conferences_.GetClientGrants(ConferenceKey::Tag(tag), session);
    const int64_t founder = conferences_.GetConferenceFounder(ConferenceKey::Tag(tag));
    if (MemberActionNeedsManager(cmd.action, cmd.result) &&
        !IsConferenceManager(actor.id, founder, actorGrants)) {
        session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::MemberAction client {0} not allowed to manage conference {1}", actor.name,
            tag);
        return;
    }
    if (cmd.LacksRequiredTarget()) {
        session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "Processor::MemberAction action {0:d} without a target (client_id: {1:d}, "
            "conference: {2})",
            static_cast<int32_t>(cmd.action), actor.id, tag);
        return;
    }
    // The tag is moved into the context, so from here on only ctx.tag may be read. The
    // participants are filled in afterwards, because that lookup needs the tag.
    MemberActionContext ctx{session, cmd, actor, std::move(tag), founder, {}};
    // Shows the conference as it was before the action. A branch that changes order or grants has
    // to read the registry again for the new values, as MoveMemberToTop does; the list still
    // serves to say whom to write to.
    ctx.present = conferences_.GetClients(ConferenceKey::Tag(ctx.tag));

    switch (cmd.action) {
        case Action::MoveToTop:
            return MoveMemberToTop(ctx);
        case Action::SetGrants:
            return ChangeMemberGrants(ctx);
        case Action::Layout:
            return SetConferenceLayoutAction(ctx);
        case Action::NotifyManagers:
            return NotifyConferenceManagers(ctx);
        case Action::LowerHands:
            return LowerRaisedHands(ctx);
        case Action::Reaction:
            return SetReactionStatus(ctx);
        case Action::MusicMode:
            return SetMusicMode(ctx);
        case Action::TimeLimit:
            return SetConferenceTimeLimit(ctx);
        case Action::MicrophoneGain:
            return SetMicrophoneGain(ctx);
        // Actions without a branch of their own, Kick among them, are passed on to their targets.
        default:
            return ForwardMemberAction(ctx);
    }
}

// Tells each viewer about one member, with media flags from the strict sight of that pair; hence a
// separate frame per viewer. Order and grants come from the snapshot, so it must be taken after
// the change being announced. If the member is not in it, both go out as 0 and the sight is empty.
void Conferences::AnnounceMember(const ConferenceMedia::Snapshot& now, const Session& session,
                                 const Client& who,
                                 const std::vector<ConferenceContainer::Client>& viewers) {
    const ConferenceContainer::Client* self = now.Find(session.get());
    const uint32_t grants = self == nullptr ? 0 : self->grants;
    const uint32_t order = self == nullptr ? 0 : self->order;
    for (const ConferenceContainer::Client& e : viewers) {
        const Proto::Member seen = ViewOf(who, order, grants, now.Of(session, e.session));
        e.session->write(Proto::CHANGE_MEMBER_STATE::Command(seen).Serialize());
    }
}

// Takes the snapshot at the moment of the call, so callers write their change to the registry
// first.
void Conferences::AnnounceMember(std::string_view tag, const Session& session, const Client& who,
                                 const std::vector<ConferenceContainer::Client>& viewers) {
    AnnounceMember(media_->Take(ConferenceKey::Tag(tag)), session, who, viewers);
}

// Does the work of the overload by tag, but all flags come from one snapshot, so the lists sent to
// different viewers agree on the same state. It uses the loose sight, whereas AnnounceMember uses
// the strict one.
void Conferences::SendMemberLists(const ConferenceMedia::Snapshot& now) {
    const std::vector<ConferenceContainer::Client>& present = now.Entries();
    std::vector<std::pair<const ConferenceContainer::Client*, Client>> records;
    records.reserve(present.size());
    for (const ConferenceContainer::Client& p : present) {
        Client record = clients_.GetClient(p.session);
        if (record.id != -1) records.emplace_back(&p, std::move(record));
    }
    for (const ConferenceContainer::Client& v : present) {
        std::vector<Proto::Member> list;
        list.reserve(records.size());
        for (const auto& [p, record] : records) {
            list.push_back(ViewOf(record, p->order, p->grants, now.Shown(*p, v)));
        }
        v.session->write(Proto::CHANGE_MEMBER_STATE::Command(list).Serialize());
    }
}

// Only the first id of the command is moved, with all of that user's command sessions. Taking
// front() requires a non-empty id list, which is why the target check in MemberAction has to come
// before this branch.
void Conferences::MoveMemberToTop(const MemberActionContext& ctx) {
    for (const Session& s : clients_.GetCommandSessions(ctx.cmd.ids.front())) {
        conferences_.MoveClientToTop(ConferenceKey::Tag(ctx.tag), s);
    }
    std::vector<Proto::Member> list;
    // Read again because the move has changed the order; ctx.present still holds the old one.
    for (const ConferenceContainer::Client& e :
         conferences_.GetClients(ConferenceKey::Tag(ctx.tag))) {
        const Client p = clients_.GetClient(e.session);
        if (p.id == -1) continue;
        // Each participant as seen by itself: its own media flags.
        list.push_back(
            ViewOf(p, e.order, e.grants, e.has_camera, e.has_microphone, e.has_demonstration));
    }
    // Since the flags do not depend on the viewer, a single frame serves all participants.
    const std::string frame = Proto::CHANGE_MEMBER_STATE::Command(list).Serialize();
    for (const ConferenceContainer::Client& e : ctx.present) e.session->write(std::string(frame));
}

// The layout travels in the command's grants field. It is stored first and then told to all
// participants, the actor included.
void Conferences::SetConferenceLayoutAction(const MemberActionContext& ctx) {
    conferences_.SetConferenceLayout(ConferenceKey::Tag(ctx.tag), ctx.cmd.grants);
    const std::string notice =
        MemberActionNotice(Action::Layout, ctx.actor.id, ctx.actor.name, ctx.cmd.grants);
    for (const ConferenceContainer::Client& e : ctx.present) e.session->write(std::string(notice));
}

void Conferences::NotifyConferenceManagers(const MemberActionContext& ctx) {
    const std::string notice =
        MemberActionNotice(Action::NotifyManagers, ctx.actor.id, ctx.actor.name, ctx.cmd.grants);
    for (const ConferenceContainer::Client& e : ctx.present) {
        // Founder and grants decide who is a manager, by the same rule that MemberAction applies
        // to the actor. An actor who is a manager receives the notice too.
        if (IsConferenceManager(e.id, ctx.founder, e.grants)) e.session->write(std::string(notice));
    }
}

// Lowers the hand of each listed user who is in this conference and skips the others without a
// refusal. Each change is written to the registry before it is announced, so the snapshot taken by
// AnnounceMember already contains it.
void Conferences::LowerRaisedHands(const MemberActionContext& ctx) {
    size_t lowered = 0;
    for (const int64_t id : ctx.cmd.ids) {
        Session target;
        for (const Session& s : clients_.GetCommandSessions(id)) {
            // A user may have several command sessions; the first one found in this conference is
            // taken and the search ends there.
            if (conferences_.GetConnectedClientConferenceTag(s) == ctx.tag) {
                target = s;
                break;
            }
        }
        if (!target) continue;
        const Client record = clients_.GetClient(target);
        if (record.id == -1) continue;
        conferences_.SetClientRaisedHand(ConferenceKey::Tag(ctx.tag), target, false);
        AnnounceMember(ctx.tag, target, record,
                       conferences_.GetClients(ConferenceKey::Tag(ctx.tag)));
        // Counts the users handled, whether or not their hand was up.
        ++lowered;
    }
    system_->info(
        "Conference raised hands lowered by moderator (conference: {}, actor_id: {}, targets: {})",
        ctx.tag, ctx.actor.id, lowered);
}

// Sets the actor's own status; the command's ids play no part.
void Conferences::SetReactionStatus(const MemberActionContext& ctx) {
    // Only the low byte is the status: 0x103 gives 3 and is accepted, 0x106 gives 6 and is
    // refused. The log lines print the whole field. The limit also keeps the later cast to uint8_t
    // from losing anything.
    const uint32_t status = ctx.cmd.grants & 0xFF;
    if (status > kMaxReactionStatus) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(RefusalLog(), LogSource(ctx.session.get()), *error_,
                              spdlog::level::err,
                              "Processor::MemberAction invalid reaction status {} from client {}",
                              ctx.cmd.grants, ctx.actor.id);
        return;
    }
    conferences_.SetClientReactionStatus(ConferenceKey::Tag(ctx.tag), ctx.session,
                                         static_cast<uint8_t>(status));
    AnnounceMember(ctx.tag, ctx.session, ctx.actor, ctx.present);
    system_->info("Conference reaction status changed (conference: {}, client_id: {}, status: {})",
                  ctx.tag, ctx.actor.id, ctx.cmd.grants);
}

void Conferences::SetMusicMode(const MemberActionContext& ctx) {
    const uint32_t mode = ctx.cmd.grants;
    if (mode > kMaxMusicMode) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(RefusalLog(), LogSource(ctx.session.get()), *error_,
                              spdlog::level::err,
                              "Processor::MemberAction invalid music mode status {} from client {}",
                              mode, ctx.actor.id);
        return;
    }
    // Switching off is open to everybody. Switching on needs a manager or a conference without
    // deny_turn_music_mode: with that bit set, an ordinary member's mode 1 is refused, while mode
    // 0 still passes.
    const bool allowed = mode == 0 ||
                         IsConferenceManager(ctx.actor.id, ctx.founder,
                                             conferences_.GetClientGrants(
                                                 ConferenceKey::Tag(ctx.tag), ctx.session)) ||
                         (conferences_.GetConferenceGrants(ConferenceKey::Tag(ctx.tag)) &
                          ConferenceGrant::deny_turn_music_mode) == 0;
    if (!allowed) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(ctx.session.get()), *error_, spdlog::level::info,
            "Processor::MemberAction music mode denied by conference policy (conference: {}, "
            "client_id: {})",
            ctx.tag, ctx.actor.id);
        return;
    }
    // The registry is updated before the announcement, which reads the member's grants from a new
    // snapshot.
    conferences_.SetClientMusicMode(ConferenceKey::Tag(ctx.tag), ctx.session, mode != 0);
    AnnounceMember(ctx.tag, ctx.session, ctx.actor, ctx.present);
    system_->info("Conference music mode changed (conference: {}, client_id: {}, enabled: {})",
                  ctx.tag, ctx.actor.id, mode != 0);
}

// Passes a gain on to the targets' sessions; the registry is only read here, not changed. Both
// limits are themselves allowed values, and one invalid value or an empty target list refuses the
// whole command before anyone is told.
void Conferences::SetMicrophoneGain(const MemberActionContext& ctx) {
    const uint32_t gain = ctx.cmd.grants;
    if (ctx.cmd.ids.empty() || gain < kMinMicrophoneGain || gain > kMaxMicrophoneGain) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(ctx.session.get()), *error_, spdlog::level::warn,
            "Processor::MemberAction invalid microphone gain (conference: {}, actor_id: {}, "
            "gain_percent: {}, targets: {})",
            ctx.tag, ctx.actor.id, gain, ctx.cmd.ids.size());
        return;
    }
    const std::string notice =
        MemberActionNotice(Action::MicrophoneGain, ctx.actor.id, ctx.actor.name, gain);
    size_t reached = 0;
    for (const int64_t id : ctx.cmd.ids) {
        for (const Session& s : clients_.GetCommandSessions(id)) {
            // Sessions of the target that are elsewhere are passed over, so a gain set here does
            // not reach them.
            if (conferences_.GetConnectedClientConferenceTag(s) != ctx.tag) continue;
            s->write(std::string(notice));
            // Counts sessions, not users: one target with two sessions in this conference adds 2
            // to the logged number.
            ++reached;
        }
    }
    system_->info(
        "Conference microphone gain changed by moderator (conference: {}, actor_id: {}, "
        "gain_percent: {}, targets: {})",
        ctx.tag, ctx.actor.id, gain, reached);
}

// Sends the targets the requested action and result under the actor's id and name, so they learn
// who asked. The rights check has already been made in MemberAction and is not repeated here.
void Conferences::ForwardMemberAction(const MemberActionContext& ctx) {
    Proto::MEMBER_ACTION::Command notice(ctx.cmd.action, ctx.cmd.result, ctx.actor.id,
                                         ctx.actor.name);
    const std::string frame = notice.Serialize();
    std::vector<Session> putOut;
    for (const int64_t id : ctx.cmd.ids) {
        for (const Session& s : clients_.GetCommandSessions(id)) {
            // Membership is judged by the list taken at the start of the action, so a session that
            // joined after that is not reached.
            if (!StandsIn(ctx.present, s)) continue;
            s->write(std::string(frame));
            if (ctx.cmd.action == Action::Kick) putOut.push_back(s);
        }
    }
    // Kicked sessions are put out only after all notices have been written, so each is told of the
    // kick before its stay ends.
    for (const Session& s : putOut) DisconnectFromConference(s);
}

}  // namespace Processor
