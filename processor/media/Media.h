#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "processor/media/TranslatorPool.h"
#include "processor/registry/IdCounter.h"

class IWSSession;

namespace spdlog {
class logger;
}
namespace Translator {
struct Proof;
}
namespace Proto {
enum class DeviceType : int32_t;
// clang-format off
namespace DEVICE_PARAMS { struct Command; }
namespace DEVICE_CONNECT { struct Command; }
namespace DEVICE_DISCONNECT { struct Command; }
namespace RENDERER_CONNECT { struct Command; }
namespace RENDERER_DISCONNECT { struct Command; }
namespace RESOLUTION_CHANGE { struct Command; }
namespace MICROPHONE_ACTIVE { struct Command; }
namespace SET_MAX_BITRATE { struct Command; }
// clang-format on
}  // namespace Proto

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class ConferenceKey;
class BlobManager;
class WSMServer;
class IssuedMedia;
struct Client;

// The media area: the devices and renderers sessions announce, the identifiers the server issues
// them, the pool of relays their streams are placed on, the WebSocket media channel, and the
// media of a session that leaves its conference or the server. Owned by the core, which it must
// not outlive; it keeps references to the core's registries and owns the relays, the WebSocket
// media server and the issued identifiers.
//
// Every operation may run on any I/O thread, concurrently with the others; no lock is held while
// sending. The calls other areas make (the virtual ones) are stood in for by those areas' tests,
// where no relay runs.
class Media {
public:
    using Session = std::shared_ptr<IWSSession>;

    // The registries and collaborators it works with.
    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        // The binary frames of the blob channel go here.
        BlobManager& blobs;
        // The address clients send media to (the core's bind address, a copy); any thread.
        std::function<std::string()> address;
    };
    explicit Media(const Parts& parts);
    virtual ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // Ends the WebSocket media bindings' receive threads, then closes the relays they feed;
    // called by the core once the media bridge is gone.
    void Stop();

    // The client commands (the IProcessor operations of the same names).
    void GetNewDeviceParams(const Session& session, const Proto::DEVICE_PARAMS::Command& cmd);
    void AddCaptureDevice(const Session& session, const Proto::DEVICE_CONNECT::Command& cmd);
    void DeleteCaptureDevice(const Session& session, const Proto::DEVICE_DISCONNECT::Command& cmd);
    void AddReceiverToTranslation(const Session& session,
                                  const Proto::RENDERER_CONNECT::Command& cmd);
    void DeleteReceiverFromTranslation(const Session& session,
                                       const Proto::RENDERER_DISCONNECT::Command& cmd);
    void ChangeResolution(const Session& session, const Proto::RESOLUTION_CHANGE::Command& cmd);
    void MicrophoneActive(const Session& session, const Proto::MICROPHONE_ACTIVE::Command& cmd);
    void SetMaxBitrate(const Session& session, const Proto::SET_MAX_BITRATE::Command& cmd);
    void WSBinary(const Session& session, std::string_view frame);
    // The relays' counters as the administration's JSON object.
    std::string GetMediaStats() const;

    // What the other areas ask of media.
    // Sends the session its media addresses: every open relay port and the WebSocket port.
    virtual void RequestMediaAddresses(const Session& session);
    // The address clients send media to (the core's bind address, a copy).
    virtual std::string MediaAddress() const;
    // Identifiers 1000 .. 1999999999, then 1000 again; any thread.
    virtual uint32_t NextDeviceId();
    virtual uint32_t NextSsrc();
    // What lets the relay learn the address of one of the session's SSRCs: its peer host, the
    // SSRC's first key and the secret of later ones (the session's access token, never its secure
    // key, which other members are handed), and the session's connection for the relay's
    // challenges; give it with every stream and receiver placed on the pool for that session.
    virtual Translator::Proof MediaProof(const Session& session, uint32_t ssrc) const;
    // Gives every stream and receiver of the session its proof anew (a restored session with a
    // new token and host): the old ones prove nothing more.
    virtual void RenewMediaProofs(const Session& session);
    // Called once a viewer's receiver SSRC is on a device's stream and in the viewer's list:
    // true while the viewer and the device's owner are still in one conference and the viewer
    // may still see or hear the device. Otherwise a leave, a grant change or a speaker toggle
    // may have withdrawn the device before the subscription existed, so it is taken back here
    // (ReleaseReceiver). Each of those changes the registry first and withdraws after, so
    // either the withdrawal or this check sees the subscription.
    virtual bool KeepSubscription(const Session& owner, const Session& viewer, uint32_t deviceId,
                                  uint32_t ssrc);
    // One receiver SSRC of the viewer taken off the device's stream and out of its list (a
    // subscription refused afterwards, a browser peer that ended). Any thread.
    void ReleaseReceiver(const Session& viewer, uint32_t deviceId, uint32_t ssrc);
    // A device the viewer may no longer see or hear: every receiver of its stream the viewer
    // holds leaves the stream and the viewer's list, then the viewer is told the device is gone
    // ("device_disconnect" with its type, its id and its owner's user id).
    virtual void WithdrawDevice(const Session& viewer, uint32_t deviceId, Proto::DeviceType type,
                                int64_t ownerId);
    // Media of a session that has left a conference (its entry already removed): its streams
    // lose their receivers and its receiver SSRCs leave their streams, so that it neither
    // reaches nor hears anyone there; its devices stay its own, to be announced again after a
    // join. What a conference it is in now gives it stays: a member put out by a shutdown who
    // joined another conference at once keeps what that one offered him.
    virtual void WithdrawConferenceMedia(const Session& session);
    // Media of a departing session: its devices leave the relay, its receiver SSRCs every
    // stream, its issued identifiers and WebSocket-media bindings are forgotten.
    virtual void ReleaseSessionMedia(const Session& session, const Client& entry);
    // The identifiers issued to a stale session pass to the session restoring it, and its
    // streams and receivers take the restoring session's proofs (its token and host).
    virtual void ReplaceSessionMedia(const Session& stale, const Session& session);
    // Tells every session of the conference that each device of the session is gone (devices
    // and relay are left as they are).
    virtual void NotifyDeviceDisconnects(const ConferenceKey& conference, const Session& session);

    // The session of the viewer's conference that owns the device, when the viewer may see or
    // hear it by the conference's rules; null otherwise. type receives the device's kind.
    Session FindVisibleDeviceOwner(const Session& viewer, uint32_t deviceId,
                                   Proto::DeviceType& type) const;
    // A refused media request, on "Error" within the budget of lines of the requesting session's
    // source (Common::SourceLogThrottle).
    void LogMediaRefusal(const Session& session, std::string_view operation, std::string_view why,
                         int64_t clientId, uint32_t value);
    // Subscribes one of the viewer's SSRCs to a device's stream, proven by the viewer's proof,
    // and records it in the viewer's list in the same step (TranslatorPool::PlaceReceiver); with
    // reuseHeld, a receiver the viewer already holds of the stream is answered instead (`held`).
    // Refused (port 0) when the stream already has [Translator] MaxReceiversPerDevice receivers
    // (`full`), the viewer already holds TranslatorPool::kMaxReceiversPerViewer of it
    // (`viewerFull`) or its entry is gone (`gone`); the first two are logged as `operation`'s,
    // against the source of the session whose request made the subscription.
    TranslatorPool::Receiver PlaceReceiver(const Session& viewer, uint32_t deviceId, uint32_t ssrc,
                                           const Session& source, std::string_view operation,
                                           bool reuseHeld = false);
    // The viewer's receiver of the owner's device, as the server offers it: the one it holds (a
    // rejoin, a repeated announcement), or a fresh one placed and kept (KeepSubscription).
    // Port 0 when there is none; `gone` when the subscription was taken back.
    virtual TranslatorPool::Receiver OfferReceiver(const Session& owner, const Session& viewer,
                                                   uint32_t deviceId, const Session& source,
                                                   std::string_view operation);

    // The relays and the WebSocket media server; valid until Stop.
    TranslatorPool& Translators() { return *translators_; }
    WSMServer& WebSocketMedia() { return *wsmServer_; }

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    BlobManager& blobs_;
    const std::function<std::string()> address_;
    std::unique_ptr<TranslatorPool> translators_;
    std::unique_ptr<WSMServer> wsmServer_;
    // Identifiers issued per session.
    std::unique_ptr<IssuedMedia> issuedMedia_;
    IdCounter nextDeviceId_;
    IdCounter nextSsrc_;
};

}  // namespace Processor
