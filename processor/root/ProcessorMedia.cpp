// The core's media operations: each goes to the media area (Media).
#include "processor/media/Media.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// Like its neighbours this runs on the caller's thread and returns nothing, so the caller learns
// no outcome from the call itself.
void Processor::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) {
    parts_->MediaArea().GetNewDeviceParams(session, cmd);
}

void Processor::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) {
    parts_->MediaArea().AddCaptureDevice(session, cmd);
}

void Processor::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) {
    parts_->MediaArea().DeleteCaptureDevice(session, cmd);
}

// The receiving side of a translation is handled apart from the capturing side: this pairs with
// DeleteReceiverFromTranslation, as AddCaptureDevice pairs with DeleteCaptureDevice.
void Processor::AddReceiverToTranslation(Session session,
                                         const Proto::RENDERER_CONNECT::Command& cmd) {
    parts_->MediaArea().AddReceiverToTranslation(session, cmd);
}

void Processor::DeleteReceiverFromTranslation(Session session,
                                              const Proto::RENDERER_DISCONNECT::Command& cmd) {
    parts_->MediaArea().DeleteReceiverFromTranslation(session, cmd);
}

void Processor::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) {
    parts_->MediaArea().ChangeResolution(session, cmd);
}

void Processor::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) {
    parts_->MediaArea().MicrophoneActive(session, cmd);
}

void Processor::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) {
    parts_->MediaArea().SetMaxBitrate(session, cmd);
}

// There is no command to pass on, so the session is all the media area gets to work with.
void Processor::RequestMediaAddresses(Session session) {
    parts_->MediaArea().RequestMediaAddresses(session);
}

// The frame is a view on bytes the caller owns, and nothing is copied here: they must stay valid
// until the call returns.
void Processor::WSBinary(Session session, std::string_view frame) {
    parts_->MediaArea().WSBinary(session, frame);
}

std::string Processor::GetMediaStats() { return parts_->MediaArea().GetMediaStats(); }

}  // namespace Processor
