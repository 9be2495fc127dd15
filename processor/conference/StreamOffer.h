#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processor/media/TranslatorPool.h"
#include "processor/registry/DeviceContainer.h"
#include "proto/CmdDeviceConnect.h"

class IWSSession;

namespace Processor {

// A capture device of a participant, as a joiner is offered it.
struct StreamSource {
    std::shared_ptr<IWSSession> owner;  // the participant's session
    int64_t ownerId = 0;
    uint32_t deviceId = 0;
    DeviceValues device;
    std::string ownerName;
    std::string secureKey;  // the owner's media key
};

// The receiver announcement of the device for a viewer whose receiver SSRC the relay took, with
// the relay's answer. None when the relay answered port 0: it holds no stream of that device,
// and an offer without a port would send the viewer nowhere.
std::optional<Proto::DEVICE_CONNECT::Command> MakeStreamOffer(const StreamSource& source,
                                                              uint32_t receiverSsrc,
                                                              TranslatorPool::Receiver relay,
                                                              std::string_view mediaAddress);

}  // namespace Processor
