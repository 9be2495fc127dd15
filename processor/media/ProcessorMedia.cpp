// The core's media operations: each goes to the media area (Media).
#include "processor/Processor.h"
#include "processor/media/Media.h"

namespace Processor {

void Processor::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) {
    media_->GetNewDeviceParams(session, cmd);
}

void Processor::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) {
    media_->AddCaptureDevice(session, cmd);
}

void Processor::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) {
    media_->DeleteCaptureDevice(session, cmd);
}

void Processor::AddReceiverToTranslation(Session session,
                                         const Proto::RENDERER_CONNECT::Command& cmd) {
    media_->AddReceiverToTranslation(session, cmd);
}

void Processor::DeleteReceiverFromTranslation(Session session,
                                              const Proto::RENDERER_DISCONNECT::Command& cmd) {
    media_->DeleteReceiverFromTranslation(session, cmd);
}

void Processor::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) {
    media_->ChangeResolution(session, cmd);
}

void Processor::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) {
    media_->MicrophoneActive(session, cmd);
}

void Processor::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) {
    media_->SetMaxBitrate(session, cmd);
}

void Processor::RequestMediaAddresses(Session session) { media_->RequestMediaAddresses(session); }

void Processor::WSBinary(Session session, std::string_view frame) {
    media_->WSBinary(session, frame);
}

std::string Processor::GetMediaStats() { return media_->GetMediaStats(); }

}  // namespace Processor
