// The core's media operations: each goes to the media area (Media).
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/media/Media.h"

namespace Processor {

// The session comes in by value and goes on by reference, so this call keeps its own hold on it
// until the media area returns.
void Processor::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) {
    parts_->media->GetNewDeviceParams(session, cmd);
}

// Nothing is returned to the caller: replies and refusals reach the client as frames written to
// its session.
void Processor::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) {
    parts_->media->AddCaptureDevice(session, cmd);
}

void Processor::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) {
    parts_->media->DeleteCaptureDevice(session, cmd);
}

void Processor::AddReceiverToTranslation(Session session,
                                         const Proto::RENDERER_CONNECT::Command& cmd) {
    parts_->media->AddReceiverToTranslation(session, cmd);
}

// Removal needs the same session that holds the SSRC, so callers must pass the one the command
// arrived on.
void Processor::DeleteReceiverFromTranslation(Session session,
                                              const Proto::RENDERER_DISCONNECT::Command& cmd) {
    parts_->media->DeleteReceiverFromTranslation(session, cmd);
}

void Processor::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) {
    parts_->media->ChangeResolution(session, cmd);
}

void Processor::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) {
    parts_->media->MicrophoneActive(session, cmd);
}

void Processor::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) {
    parts_->media->SetMaxBitrate(session, cmd);
}

void Processor::RequestMediaAddresses(Session session) {
    parts_->media->RequestMediaAddresses(session);
}

// The frame is a view and is not copied here, so its bytes must stay valid until the call returns.
void Processor::WSBinary(Session session, std::string_view frame) {
    parts_->media->WSBinary(session, frame);
}

// Like the others, this needs the media part to be in place already, as the pointer is not tested.
std::string Processor::GetMediaStats() { return parts_->media->GetMediaStats(); }

}  // namespace Processor
