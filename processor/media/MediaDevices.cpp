// The media commands of client sessions: device identifiers, capture devices, renderers,
// resolution, microphone activity and the receiving bitrate.
//
// A session acts only on what is its own: it announces device ids and SSRCs the server issued to
// it, removes and describes only its own devices, renders only with SSRCs issued to it, and
// subscribes only to devices of its own conference that it may see or hear.
#include <spdlog/spdlog.h>

#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/media/IssuedMedia.h"
#include "processor/media/Media.h"
#include "processor/media/SessionChallenger.h"
#include "processor/media/TranslatorPool.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"
#include "processor/registry/Sight.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdMicrophoneActive.h"
#include "proto/CmdRendererConnect.h"
#include "proto/CmdRendererDisconnect.h"
#include "proto/CmdResolutionChange.h"
#include "proto/CmdSetMaxBitrate.h"
#include "translator/PeerAddress.h"
#include "translator/Proof.h"

namespace Processor {

namespace {

using Proto::DeviceType;

// Any one of these bits is enough to count as speaking. Refusal uses the mask to lift the denials
// that apply to listeners, though not the readonly one.
constexpr uint32_t kSpeakingRoles =
    MemberGrant::presenter | MemberGrant::speaker | MemberGrant::moderator;

using Entry = ConferenceContainer::Client;

// The result points into the vector passed in, so that vector must outlive it and stay unchanged.
// Callers keep the presence in a local for this reason, and must handle null when the session is
// not listed.
const Entry* FindEntry(const std::vector<Entry>& entries, const Media::Session& session) {
    for (const Entry& e : entries) {
        if (e.session == session) return &e;
    }
    return nullptr;
}

// What the viewer receives of the sender in the conference as `here` shows it; nothing when
// either is not in it.
Sight SightIn(const ConferenceContainer::Presence& here, const Entry* sender,
              const Media::Session& viewer) {
    const Entry* to = FindEntry(here.clients, viewer);
    return sender == nullptr || to == nullptr ? Sight{} : Sight::Of(here.type, *sender, *to);
}

// The same for a viewer's entry already in hand, with no search of `here` for it.
Sight SightIn(const ConferenceContainer::Presence& here, const Entry* sender, const Entry& viewer) {
    return sender == nullptr ? Sight{} : Sight::Of(here.type, *sender, viewer);
}

void SetDeviceFlag(ConferenceContainer& conferences, std::string_view tag,
                   const Media::Session& session, DeviceType type, bool on) {
    // Kinds other than these three have no flag in the conference, so they leave it unchanged.
    switch (type) {
        case DeviceType::Camera:
            conferences.SetClientHasCamera(ConferenceKey::Tag(tag), session, on);
            break;
        case DeviceType::Microphone:
            conferences.SetClientHasMicrophone(ConferenceKey::Tag(tag), session, on);
            break;
        case DeviceType::Demonstration:
            conferences.SetClientHasDemonstration(ConferenceKey::Tag(tag), session, on);
            break;
        default:
            break;
    }
}

// The member record of the commanding session as one viewer sees it.
std::string MemberStateFrame(const Client& c, uint32_t bitrate, std::pair<uint32_t, uint32_t> go,
                             const Sight& v) {
    // The pair is what GetMemberValues returns: its first half is the grant mask that Refusal
    // tests, its second half fills the earlier field. The three device flags come from the
    // viewer's Sight, so two viewers can get different frames about the same member at the same
    // moment.
    const Proto::Member m(c.id, c.type, Proto::MemberState::InConference, c.login, c.name, "", {},
                          "", "", bitrate, go.second, v.camera, v.microphone, v.demonstration,
                          go.first, false);
    return Proto::CHANGE_MEMBER_STATE::Command(m).Serialize();
}

// Why a camera or microphone is refused in a conference; Undefined when it is not.
Proto::MEMBER_ACTION::Action Refusal(DeviceType type, uint32_t member, uint32_t conference) {
    // Readonly refuses whatever the role, while a speaking role overrides both the conference's
    // and the member's denials. A member with speaker and deny_camera in a conference with
    // deny_turn_camera gets Undefined for a camera, so it is accepted. Add readonly and the same
    // request gives TurnOffCamera.
    const bool readOnly = member & MemberGrant::readonly;
    const bool speaks = member & kSpeakingRoles;
    if (type == DeviceType::Camera &&
        (readOnly || (!speaks && ((conference & (ConferenceGrant::disable_camera_if_no_speak |
                                                 ConferenceGrant::deny_turn_camera)) ||
                                  (member & MemberGrant::deny_camera))))) {
        return Proto::MEMBER_ACTION::Action::TurnOffCamera;
    }
    if (type == DeviceType::Microphone &&
        (readOnly || (!speaks && ((conference & (ConferenceGrant::disable_microphone_if_no_speak |
                                                 ConferenceGrant::deny_turn_microphone)) ||
                                  (member & MemberGrant::deny_microphone))))) {
        return Proto::MEMBER_ACTION::Action::TurnOffMicrophone;
    }
    // Kinds other than camera and microphone, a demonstration among them, end up here whatever the
    // grants are.
    return Proto::MEMBER_ACTION::Action::Undefined;
}

bool Holds(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The session names whose request caused the refusal and feeds the shared log throttle, while
// clientId may belong to someone else: PlaceReceiver passes the viewer's id with the source's
// session. What value holds depends on the caller: a device id, an SSRC, or 0 when there is
// nothing to name.
void Media::LogMediaRefusal(const Session& session, std::string_view operation,
                            std::string_view why, int64_t clientId, uint32_t value) {
    Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()), *error_,
                          spdlog::level::err,
                          "Processor::{0} :: {1} [SECURITY ALERT!] (client_id: {2}, value: {3})",
                          operation, why, clientId, value);
}

TranslatorPool::Receiver Media::PlaceReceiver(const Session& viewer, uint32_t deviceId,
                                              uint32_t ssrc, const Session& source,
                                              std::string_view operation, bool reuseHeld) {
    // The pool runs both callbacks while it holds its own lock, so reading the viewer's SSRCs,
    // placing the receiver and recording the new SSRC form one step as far as other pool calls are
    // concerned. A false result from the second tells the pool to take the receiver off again.
    const TranslatorPool::ViewerList list{
        [&] { return clients_.GetSSRCs(viewer); },
        [&](uint32_t placed) { return clients_.AddSSRC(viewer, placed); }};
    const TranslatorPool::Receiver placed =
        translators_->PlaceReceiver(deviceId, ssrc, MediaProof(viewer, ssrc), list, reuseHeld);
    // The two limits are the outcomes logged here. Port 0 without either flag means that the
    // device is not relayed or that the viewer's entry has gone, and it is returned silently for
    // the caller to handle.
    if (placed.full) {
        LogMediaRefusal(source, operation, "the device has too many receivers",
                        clients_.GetId(viewer), deviceId);
    } else if (placed.viewerFull) {
        LogMediaRefusal(source, operation, "the viewer holds too many receivers of the device",
                        clients_.GetId(viewer), deviceId);
    }
    return placed;
}

// Used when the server offers a device to a viewer, as opposed to the viewer asking for it. The
// result carries the SSRC to announce, which is the one already held if the viewer receives the
// device, and the freshly drawn number is then left unused. Port 0 means there is nothing to
// announce.
TranslatorPool::Receiver Media::OfferReceiver(const Session& owner, const Session& viewer,
                                              uint32_t deviceId, const Session& source,
                                              std::string_view operation) {
    TranslatorPool::Receiver placed =
        PlaceReceiver(viewer, deviceId, NextSsrc(), source, operation, true);
    // The caller decided from a snapshot of the conference that may have aged by now, so a new
    // receiver is checked again once it is in place. One that was already held is left as it is.
    if (placed.port != 0 && !placed.held &&
        !KeepSubscription(owner, viewer, deviceId, placed.ssrc)) {
        // KeepSubscription has already taken the receiver off; clearing the port makes callers
        // skip the announcement.
        placed.port = 0;
        placed.gone = true;
    }
    return placed;
}

// Call this after the receiver is placed, not before. Membership, devices and sight are read
// afresh, so a leave, a removed device or a lost right that slipped in since the first check is
// noticed here. On failure the receiver is released and the caller must not announce it.
bool Media::KeepSubscription(const Session& owner, const Session& viewer, uint32_t deviceId,
                             uint32_t ssrc) {
    // The owner must be in the viewer's conference, and the viewer may receive the device.
    if (const ConferenceContainer::Pair pair = conferences_.GetPairOf(owner, viewer); pair.found) {
        const auto devices = clients_.GetDevices(owner);
        // The client container keys devices by signed numbers, while the protocol and the relay
        // use unsigned ones. Id 3000000000 is looked up as -1294967296, and casting back gives
        // 3000000000 again, so both directions must use the same casts.
        const auto d = devices.find(static_cast<int32_t>(deviceId));
        if (d != devices.end() &&
            Sight::Of(pair.type, pair.sender, pair.viewer).Allows(d->second.type)) {
            return true;
        }
    }
    ReleaseReceiver(viewer, deviceId, ssrc);
    return false;
}

// A receiver exists in two places, the relay and the viewer's SSRC list, and both have to be
// cleared together. If the device is no longer relayed the first call does nothing, and the SSRC
// still leaves the list.
void Media::ReleaseReceiver(const Session& viewer, uint32_t deviceId, uint32_t ssrc) {
    translators_->DeleteReceiver(deviceId, ssrc);
    clients_.DeleteSSRC(viewer, ssrc);
}

void Media::WithdrawDevice(const Session& viewer, uint32_t deviceId, DeviceType type,
                           int64_t ownerId) {
    // The viewer's whole SSRC list is offered, but the pool takes off and returns just those that
    // receive this device. Its receivers of other devices therefore stay in the list.
    for (uint32_t ssrc : translators_->WithdrawReceivers(deviceId, clients_.GetSSRCs(viewer))) {
        clients_.DeleteSSRC(viewer, ssrc);
    }
    // Sent even when no receiver was taken off, so the viewer drops the device from its side in
    // either case.
    viewer->write(Proto::DEVICE_DISCONNECT::Command(type, deviceId, ownerId).Serialize());
}

// Ends the session's media in both directions: what others receive of its devices, and what it
// receives of theirs. Whatever its present conferences still allow is spared. The work is split:
// the callback says what to keep, the pool removes the rest, and the SSRCs it returns are then
// struck from the session's list.
void Media::WithdrawConferenceMedia(const Session& session) {
    std::vector<uint32_t> devices;
    for (const auto& [deviceId, values] : clients_.GetDevices(session)) {
        devices.push_back(static_cast<uint32_t>(deviceId));
    }
    // Asked under the relay's lock, so that an offer of the conference the session is in now
    // either comes before it (and is kept) or places its receiver afresh after it.
    const auto kept = [&] {
        TranslatorPool::Kept k;
        // With no conference connected the loop does not run and the result stays empty, which
        // makes the pool remove everything in both directions.
        for (const int64_t id : conferences_.GetConnectedClientConferenceIds(session)) {
            const ConferenceContainer::Presence here =
                conferences_.GetPresence(ConferenceKey::Id(id));
            const Entry* self = FindEntry(here.clients, session);
            if (self == nullptr) continue;
            // Read again here and not taken from the list collected above, because this runs
            // later, under the relay's lock, and the devices may have changed in between.
            const DeviceContainer::Map own = clients_.GetDevices(session);
            for (const Entry& member : here.clients) {
                if (!member.session || member.session == session) continue;
                const Sight seen = Sight::Of(here.type, *self, member);
                const std::vector<uint32_t> theirs = clients_.GetSSRCs(member.session);
                for (const auto& [deviceId, device] : own) {
                    if (!seen.Allows(device.type)) continue;
                    // Every SSRC of the member is paired with the device, whether or not it
                    // receives that device. With devices 5 and 7 and SSRCs 100 and 101 this gives
                    // (5,100), (5,101), (7,100) and (7,101). The pool uses the pairs as exceptions
                    // to removal, so a pair that matches no receiver has no effect.
                    for (uint32_t ssrc : theirs) {
                        k.receivers.emplace_back(static_cast<uint32_t>(deviceId), ssrc);
                    }
                }
                // The other direction: here the member is the sender and the session the viewer.
                // Device ids suffice, since the pool itself tests which of the session's SSRCs
                // receive them.
                const Sight sees = Sight::Of(here.type, member, *self);
                for (const auto& [deviceId, device] : clients_.GetDevices(member.session)) {
                    if (!sees.Allows(device.type)) continue;
                    k.sources.push_back(static_cast<uint32_t>(deviceId));
                }
            }
        }
        return k;
    };
    for (uint32_t ssrc : translators_->WithdrawUnkept(devices, clients_.GetSSRCs(session), kept)) {
        clients_.DeleteSSRC(session, ssrc);
    }
}

// Ties one SSRC to its session: the connection's address, the access token, a key derived from the
// token and that SSRC, and a challenger that writes to the session. The values are those of the
// moment of the call, so a later change reaches the relay through RenewMediaProofs.
Translator::Proof Media::MediaProof(const Session& session, uint32_t ssrc) const {
    Translator::Proof proof;
    proof.host = Translator::ParseHost(session->client_ip());
    proof.secret = clients_.GetAccessToken(session);
    proof.key = Translator::ProofKey(proof.secret, ssrc);
    proof.challenger = std::make_shared<SessionChallenger>(session);
    return proof;
}

// Covers both roles of a session. The SSRCs it sends with are found through the pool's record of
// its devices, and those it receives with come from its own list.
void Media::RenewMediaProofs(const Session& session) {
    for (const auto& [deviceId, values] : clients_.GetDevices(session)) {
        const auto placed = translators_->Find(static_cast<uint32_t>(deviceId));
        // Port 0 means the pool does not relay this device, so there is no author SSRC to renew.
        if (placed.port != 0) {
            translators_->RenewProof(placed.authorSsrc, MediaProof(session, placed.authorSsrc));
        }
    }
    for (uint32_t ssrc : clients_.GetSSRCs(session)) {
        translators_->RenewProof(ssrc, MediaProof(session, ssrc));
    }
}

// First step of adding a device: the server draws the id and SSRC and tells the client, which
// names them again in AddCaptureDevice. Nothing is relayed yet.
void Media::GetNewDeviceParams(const Session& session, const Proto::DEVICE_PARAMS::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    // GetId reports an unknown session as 0, while GetClient, used by other methods here, reports
    // it as id -1. Keep each test with its own call.
    if (id == 0) {
        LogMediaRefusal(session, "GetNewDeviceParams", "Request from unauthorized session", 0, 0);
        return;
    }
    const uint32_t deviceId = NextDeviceId();
    const uint32_t ssrc = NextSsrc();
    // The pair is recorded before it is sent, because AddCaptureDevice claims it and would refuse
    // a pair that was not issued. When this fails the client gets no reply frame.
    if (!issuedMedia_->Issue(session, deviceId, ssrc)) {
        LogMediaRefusal(session, "GetNewDeviceParams", "too many devices", id, deviceId);
        return;
    }
    system_->trace("Client set new device id: {0:d}, ssrc: {1:d}", deviceId, ssrc);
    session->write(Proto::DEVICE_PARAMS::Command(deviceId, ssrc, cmd.device_type, cmd.ord, cmd.name,
                                                 cmd.metadata, cmd.resolution, cmd.color_space)
                       .Serialize());
}

// Brings an issued device to life in a fixed order: grants, claim, relay port, client record,
// conference. The author gets its own frame at the end, also when it is in no conference.
void Media::AddCaptureDevice(const Session& session, const Proto::DEVICE_CONNECT::Command& cmd) {
    const Client author = clients_.GetClient(session);
    if (author.id == -1) {
        LogMediaRefusal(session, "AddCaptureDevice", "Request from unauthorized session", 0, 0);
        return;
    }
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    // An empty tag means the session is in no conference, so there are no grants to test and the
    // device is accepted without this check.
    if (!tag.empty()) {
        const auto action = Refusal(
            cmd.device_type, conferences_.GetMemberValues(ConferenceKey::Tag(tag), session).first,
            conferences_.GetConferenceGrants(ConferenceKey::Tag(tag)));
        // The refusal comes before Claim, so the issued pair is still unclaimed when the client is
        // told to turn the device off.
        if (action != Proto::MEMBER_ACTION::Action::Undefined) {
            session->write(Proto::MEMBER_ACTION::Command(
                               action, Proto::MEMBER_ACTION::Result::Undefined, -1, "")
                               .Serialize());
            return;
        }
    }
    if (!issuedMedia_->Claim(session, cmd.device_id, cmd.author_ssrc)) {
        LogMediaRefusal(session, "AddCaptureDevice",
                        "device id and ssrc were not issued to this session", author.id,
                        cmd.device_id);
        return;
    }
    const uint16_t port = translators_->AddTranslation(cmd.device_id, cmd.author_ssrc,
                                                       MediaProof(session, cmd.author_ssrc));
    if (port == 0) {
        error_->error("Processor::AddCaptureDevice :: no relay port is open (device_id: {0})",
                      cmd.device_id);
        return;
    }
    // This must come before the offers below: OfferReceiver ends in KeepSubscription, which looks
    // the device up among the owner's devices and would take back each new receiver if it were not
    // there yet.
    clients_.AddDevice(session, static_cast<int32_t>(cmd.device_id), cmd.device_type,
                       cmd.resolution, cmd.name, cmd.metadata);
    const std::string address = MediaAddress();
    using Proto::DEVICE_CONNECT::ConnectType;
    // One builder for both sides. A receiver's frame carries that member's SSRC and the author's
    // name, while the author's own frame carries receiver SSRC 0 and the device's name. The rest
    // is the same for both.
    auto connect = [&](ConnectType type, uint32_t receiverSsrc, std::string_view name) {
        return Proto::DEVICE_CONNECT::Command(
                   type, cmd.device_type, cmd.device_id, author.id, cmd.metadata, receiverSsrc,
                   cmd.author_ssrc, address, port, name, cmd.resolution, cmd.color_space,
                   cmd.video_codec, cmd.audio_codec, false, author.secure_key)
            .Serialize();
    };
    if (!tag.empty()) {
        const auto values = conferences_.GetMemberValues(ConferenceKey::Tag(tag), session);
        // Set before the presence is read, so the snapshot used for the frames below is taken with
        // the device already noted.
        SetDeviceFlag(conferences_, tag, session, cmd.device_type, true);
        const ConferenceContainer::Presence here =
            conferences_.GetPresence(ConferenceKey::Tag(tag));
        // Null if the session left the conference since the tag was read. SightIn then yields an
        // empty Sight for each member.
        const Entry* self = FindEntry(here.clients, session);
        for (const Entry& member : here.clients) {
            if (!member.session) continue;
            const Sight v = SightIn(here, self, member);
            member.session->write(MemberStateFrame(author, author.max_input_bitrate, values, v));
            // The others receive a kind the rule does not govern when they join.
            if (member.session == session || !Sight::Governs(cmd.device_type) ||
                !v.Allows(cmd.device_type)) {
                continue;
            }
            // Announcing a live device again (to change its description), or a member's join
            // offering it meanwhile, keeps the member's one receiver of it.
            const auto placed =
                OfferReceiver(session, member.session, cmd.device_id, session, "AddCaptureDevice");
            // The member was at a limit, or it or the device went meanwhile. It has had the state
            // frame, but must not be told of a receiver that does not exist.
            if (placed.port == 0) continue;
            member.session->write(connect(ConnectType::Receiver, placed.ssrc, author.name));
        }
    }
    system_->trace(
        "Client {0:d} added capture device [{1}, {2:d}] id: {3:d}, author ssrc: {4:d}, port: "
        "{5:d}",
        author.id, cmd.name, static_cast<int32_t>(cmd.device_type), cmd.device_id, cmd.author_ssrc,
        port);
    session->write(connect(ConnectType::Author, 0, cmd.name));
}

// Undoes AddCaptureDevice: the client record, the relay, the issued pair, then the conference's
// flag and the members' view.
void Media::DeleteCaptureDevice(const Session& session,
                                const Proto::DEVICE_DISCONNECT::Command& cmd) {
    const Client author = clients_.GetClient(session);
    if (author.id == -1) {
        LogMediaRefusal(session, "DeleteCaptureDevice", "Request from unauthorized session", 0, 0);
        return;
    }
    const auto deviceId = static_cast<int32_t>(cmd.device_id);
    const auto& devices = author.devices.Devices();
    const auto own = devices.find(deviceId);
    if (own == devices.end()) {
        LogMediaRefusal(session, "DeleteCaptureDevice", "not a device of this session", author.id,
                        cmd.device_id);
        return;
    }
    // Taken from the local snapshot of the client before the record is deleted, since the flag and
    // the notice below still need the kind.
    const DeviceType type = own->second.type;
    // The record goes before the relay entry. An offer running at the same moment then fails
    // KeepSubscription's device lookup and takes its receiver back.
    clients_.DeleteDevice(session, deviceId);
    translators_->DeleteTranslation(cmd.device_id);
    issuedMedia_->Release(session, cmd.device_id);
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (!tag.empty()) {
        SetDeviceFlag(conferences_, tag, session, type, false);
        const auto values = conferences_.GetMemberValues(ConferenceKey::Tag(tag), session);
        const std::string notice =
            Proto::DEVICE_DISCONNECT::Command(type, cmd.device_id, author.id).Serialize();
        const ConferenceContainer::Presence here =
            conferences_.GetPresence(ConferenceKey::Tag(tag));
        const Entry* self = FindEntry(here.clients, session);
        for (const Entry& member : here.clients) {
            if (!member.session) continue;
            const Sight v = SightIn(here, self, member);
            member.session->write(MemberStateFrame(author, author.max_input_bitrate, values, v));
            // Unlike the state frame, the notice is the same for all members and is serialized
            // once; every write gets its own copy of the string. The owner is among the
            // recipients.
            member.session->write(std::string(notice));
        }
    }
    system_->trace("Client {0:d} deleted capture device {1:d}", author.id, cmd.device_id);
}

// The viewer asks for a device with an SSRC of its own. The device is checked before the SSRC is
// taken, so a request for a device it may not receive does not use up an issued number.
void Media::AddReceiverToTranslation(const Session& session,
                                     const Proto::RENDERER_CONNECT::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    if (id == 0) {
        LogMediaRefusal(session, "AddReceiverToTranslation", "Request from unauthorized session", 0,
                        0);
        return;
    }
    DeviceType type = DeviceType::Undefined;
    const Session owner = FindVisibleDeviceOwner(session, cmd.device_id, type);
    if (!owner) {
        LogMediaRefusal(session, "AddReceiverToTranslation",
                        "not a visible device of the conference", id, cmd.device_id);
        return;
    }
    // An SSRC already in the session's list passes without TakeSsrc, so the same request can be
    // repeated. A new one must come from those issued to this session.
    if (!Holds(clients_.GetSSRCs(session), cmd.ssrc) &&
        !issuedMedia_->TakeSsrc(session, cmd.ssrc)) {
        LogMediaRefusal(session, "AddReceiverToTranslation", "ssrc was not issued to this session",
                        id, cmd.ssrc);
        return;
    }
    const auto placed =
        PlaceReceiver(session, cmd.device_id, cmd.ssrc, session, "AddReceiverToTranslation");
    if (placed.port == 0) return;
    // The visibility found above may have changed while the receiver was being placed. If so, the
    // receiver has been released again and there is nothing to log.
    if (!KeepSubscription(owner, session, cmd.device_id, cmd.ssrc)) return;
    system_->trace("Added receiver's ssrc {0:d} to device {1:d}", cmd.ssrc, cmd.device_id);
}

Media::Session Media::FindVisibleDeviceOwner(const Session& viewer, uint32_t deviceId,
                                             DeviceType& type) const {
    // The device must belong to another session of the same conference that the viewer may see
    // or hear.
    const ConferenceContainer::Presence here = conferences_.GetPresenceOf(viewer);
    for (const Entry& member : here.clients) {
        if (!member.session || member.session == viewer) continue;
        const auto devices = clients_.GetDevices(member.session);
        if (auto d = devices.find(static_cast<int32_t>(deviceId)); d != devices.end()) {
            type = d->second.type;
            // The search stops at the first member that has the device. A device the viewer may
            // not receive gives the same null as one that does not exist, though type has been set
            // by then.
            if (!SightIn(here, &member, viewer).Allows(type)) break;
            return member.session;
        }
    }
    return nullptr;
}

void Media::DeleteReceiverFromTranslation(const Session& session,
                                          const Proto::RENDERER_DISCONNECT::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    if (id == 0) {
        LogMediaRefusal(session, "DeleteReceiverFromTranslation",
                        "Request from unauthorized session", 0, 0);
        return;
    }
    // The SSRC must be in the session's own list; otherwise one client could take off another's
    // receiver by naming its number.
    if (!Holds(clients_.GetSSRCs(session), cmd.ssrc)) {
        LogMediaRefusal(session, "DeleteReceiverFromTranslation",
                        "not a receiver ssrc of this session", id, cmd.ssrc);
        return;
    }
    translators_->DeleteReceiver(cmd.device_id, cmd.ssrc);
    clients_.DeleteSSRC(session, cmd.ssrc);
    system_->trace("Deleted receiver's ssrc {0:d} from device {1:d}", cmd.ssrc, cmd.device_id);
}

// The new value is stored first and then sent to the members of the conference, the sender
// included. Outside a conference it is just stored.
void Media::ChangeResolution(const Session& session, const Proto::RESOLUTION_CHANGE::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    if (id == 0) {
        LogMediaRefusal(session, "ChangeResolution", "Request from unauthorized session", 0, 0);
        return;
    }
    if (clients_.GetDevices(session).count(static_cast<int32_t>(cmd.id)) == 0) {
        LogMediaRefusal(session, "ChangeResolution", "not a device of this session", id, cmd.id);
        return;
    }
    clients_.SetDeviceResolution(session, static_cast<int32_t>(cmd.id), cmd.resolution);
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (!tag.empty()) {
        const std::string notice =
            Proto::RESOLUTION_CHANGE::Command(cmd.id, cmd.resolution).Serialize();
        for (const auto& member : conferences_.GetClients(ConferenceKey::Tag(tag))) {
            if (member.session) member.session->write(std::string(notice));
        }
    }
    system_->trace("Changed resolution for device {0:d}", cmd.id);
}

void Media::MicrophoneActive(const Session& session, const Proto::MICROPHONE_ACTIVE::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    if (id == 0) {
        LogMediaRefusal(session, "MicrophoneActive", "Request from unauthorized session", 0, 0);
        return;
    }
    // The command is passed on to the members exactly as it came, so both the client id and the
    // device in it must be the sender's own. Otherwise it could report activity in another
    // member's name.
    if (cmd.client_id != id ||
        clients_.GetDevices(session).count(static_cast<int32_t>(cmd.device_id)) == 0) {
        LogMediaRefusal(session, "MicrophoneActive", "not a device of this session", id,
                        cmd.device_id);
        return;
    }
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) return;
    const std::string notice = cmd.Serialize();
    for (const auto& member : conferences_.GetClients(ConferenceKey::Tag(tag))) {
        if (member.session) member.session->write(std::string(notice));
    }
}

void Media::SetMaxBitrate(const Session& session, const Proto::SET_MAX_BITRATE::Command& cmd) {
    const Client c = clients_.GetClient(session);
    if (c.id == -1) {
        LogMediaRefusal(session, "SetMaxBitrate", "Request from unauthorized session", 0, 0);
        return;
    }
    // The client copy was taken before this call and still holds the old bitrate, which is why the
    // frames below take the value from the command.
    clients_.SetMaxBitrate(session, cmd.bitrate);
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (tag.empty()) return;
    const auto values = conferences_.GetMemberValues(ConferenceKey::Tag(tag), session);
    const ConferenceContainer::Presence here = conferences_.GetPresence(ConferenceKey::Tag(tag));
    const Entry* self = FindEntry(here.clients, session);
    for (const Entry& member : here.clients) {
        if (!member.session) continue;
        member.session->write(
            MemberStateFrame(c, cmd.bitrate, values, SightIn(here, self, member)));
    }
    system_->info(
        "SetMaxBitrate :: Set our maximum receiving bitrate (login: {0}, id: {1:d}, "
        "connection_id: {2:d}, bitrate: {3})",
        c.login, c.id, c.connection_id, cmd.bitrate);
}

// The caller names the conference, so the session's current one is not looked up. This just tells
// the members; the relay, the flags and the client records stay as they are.
void Media::NotifyDeviceDisconnects(const ConferenceKey& conference, const Session& session) {
    const int64_t id = clients_.GetId(session);
    const auto devices = clients_.GetDevices(session);
    if (devices.empty()) return;
    const auto members = conferences_.GetClients(conference);
    // Each device gets its own frame per member: two devices and five connected members make ten
    // writes. The member list is read once, so all devices go to the same recipients.
    for (const auto& [deviceId, values] : devices) {
        const std::string notice =
            Proto::DEVICE_DISCONNECT::Command(values.type, static_cast<uint32_t>(deviceId), id)
                .Serialize();
        for (const auto& member : members) {
            if (member.session) member.session->write(std::string(notice));
        }
    }
}

}  // namespace Processor
