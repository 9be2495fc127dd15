/*
 * Turns a participant's device and the relay's answer into the receiver announcement for one
 * viewer, or into nothing when the relay gave no port.
 */
#include "processor/conference/StreamOffer.h"

namespace Processor {
namespace {

// Receiver announcements name the colour space of the stored device list.
constexpr Video::ColorSpace kOfferColorSpace{6};

}  // namespace

std::optional<Proto::DEVICE_CONNECT::Command> MakeStreamOffer(const StreamSource& source,
                                                              uint32_t receiverSsrc,
                                                              TranslatorPool::Receiver relay,
                                                              std::string_view mediaAddress) {
    if (relay.port == 0) return std::nullopt;
    // The arguments are positional: the viewer's own SSRC comes first, then the author SSRC from
    // the relay. The address is the caller's, but the port is the relay's. The owner's session is
    // not part of the announcement.
    return Proto::DEVICE_CONNECT::Command(
        Proto::DEVICE_CONNECT::ConnectType::Receiver, source.device.type, source.deviceId,
        source.ownerId, source.device.metadata, receiverSsrc, relay.authorSsrc, mediaAddress,
        relay.port, source.ownerName, source.device.resolution, kOfferColorSpace,
        source.device.video_codec, source.device.audio_codec, false, source.secureKey);
}

}  // namespace Processor
