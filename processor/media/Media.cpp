// Media addresses, WebSocket media frames, and the media of a session that leaves its
// conference or the server.
#include "processor/media/Media.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "common/Settings.h"
#include "processor/media/IssuedMedia.h"
#include "processor/media/TranslatorPool.h"
#include "processor/media/WSMServer.h"
#include "processor/messaging/BlobManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdMediaAddressesList.h"

namespace Processor {

namespace {

// The first byte of a binary frame names its channel; WSBinary drops a frame with any other value
// without logging it.
constexpr char kMediaChannel = 1;
constexpr char kBlobChannel = 2;

}  // namespace

// Members are built in the order the header declares them, so the pool must stay declared before
// the WebSocket server, which is given a reference to it.
Media::Media(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(parts.clients),
      conferences_(parts.conferences),
      blobs_(parts.blobs),
      address_(parts.address),
      translators_(std::make_unique<TranslatorPool>()),
      wsmServer_(std::make_unique<WSMServer>(*translators_)),
      issuedMedia_(std::make_unique<IssuedMedia>()) {}

// Defined here because the unique_ptr members need the complete WSMServer and IssuedMedia types,
// which the header only forward-declares.
Media::~Media() = default;

void Media::Stop() {
    // The WebSocket server goes first since it works on the pool by reference; the reverse order
    // would leave it using a destroyed pool.
    wsmServer_.reset();
    translators_.reset();
}

std::string Media::MediaAddress() const { return address_(); }

uint32_t Media::NextDeviceId() { return nextDeviceId_.Next(); }

uint32_t Media::NextSsrc() { return nextSsrc_.Next(); }

void Media::ReplaceSessionMedia(const Session& stale, const Session& session) {
    issuedMedia_->Move(stale, session);
    RenewMediaProofs(session);
}

std::string Media::GetMediaStats() const {
    // After Stop the pool pointer is null, and a default Stats is reported instead.
    const TranslatorPool::Stats s =
        translators_ ? translators_->GetStatsSnapshot() : TranslatorPool::Stats{};
    return nlohmann::json{{"rtp_in_packets_total", s.rtp_in_packets_total},
                          {"rtp_in_bytes_total", s.rtp_in_bytes_total},
                          {"rtp_out_packets_total", s.rtp_out_packets_total},
                          {"rtp_out_bytes_total", s.rtp_out_bytes_total},
                          {"active_translations", s.active_translations},
                          {"active_receivers", s.active_receivers}}
        .dump();
}

void Media::RequestMediaAddresses(const Session& session) {
    if (clients_.GetId(session) == 0) {
        LogMediaRefusal(session, "RequestMediaAddresses", "Request from unauthorized session", 0,
                        0);
        return;
    }
    // Read once, so that all entries of one answer carry the same address even if it changes
    // meanwhile. Two relay ports give three entries, the WebSocket one last.
    const std::string address = MediaAddress();
    std::vector<std::string> list;
    for (uint16_t port : translators_->GetPorts()) {
        list.push_back("rtp://" + address + ":" + std::to_string(port));
    }
    list.push_back("ws://" + address + ":" + std::to_string(Common::Read(Common::Settings::kPort)));
    session->write(Proto::MEDIA_ADDRESSES_LIST::Command(list).Serialize());
}

void Media::WSBinary(const Session& session, std::string_view frame) {
    if (!session || frame.empty()) return;
    // The logon check stands ahead of the channel choice, so it covers blob frames as well as
    // media.
    if (clients_.GetId(session) == 0) {
        LogMediaRefusal(session, "WSBinary", "Request from unauthorized session", 0, 0);
        return;
    }
    if (frame[0] == kBlobChannel) {
        // The frame is passed on whole, with its channel byte still in front.
        blobs_.Delivery(session, frame);
        return;
    }
    if (frame[0] != kMediaChannel) return;
    // Checked once per SSRC, when the frame would open a loopback socket: only a logged-on
    // media channel may have them.
    const auto admit = [&] {
        // GetClient marks an absent session with id -1, while GetId returns 0 for it; the log call
        // below turns -1 into 0 to match the other refusals.
        const Client c = clients_.GetClient(session);
        if (c.id != -1 && c.connection_type == ConnectionType::ctMedia) return true;
        LogMediaRefusal(session, "WSBinary", "media frame from a session without a media logon",
                        c.id == -1 ? 0 : c.id, 0);
        return false;
    };
    // Only a new binding needs the second look at the registry. It relies on a logout removing the
    // entry before releasing media: either the id is already 0 here, or the later release finds
    // the binding and ends it.
    if (wsmServer_->Send(session, frame, admit) == WSMServer::Outcome::SentOnNewBinding &&
        clients_.GetId(session) == 0) {
        // The session logged out while its binding was being made: the logout's release may
        // have run before it existed.
        wsmServer_->EndSession(session);
    }
}

void Media::ReleaseSessionMedia(const Session& session, const Client& entry) {
    // Devices and SSRCs come from the entry the caller passes, not from a registry lookup, so this
    // still works once the session is no longer registered.
    for (const auto& [deviceId, values] : entry.devices.Devices()) {
        translators_->DeleteTranslation(static_cast<uint32_t>(deviceId));
    }
    translators_->DeleteReceivers(entry.ssrcs);
    // From here on Claim and TakeSsrc fail for this session, so its old identifiers cannot be
    // announced again.
    issuedMedia_->Forget(session);
    wsmServer_->EndSession(session);
}

}  // namespace Processor
