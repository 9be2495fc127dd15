// Client text frames read by the conference, call, device, media and WebRTC command records.
// Every record reads every input (each looks up its own command name). Checks that the strict
// readers fail only by their documented errors, that the WebRTC readers never throw, and that
// whatever a reader accepts is written as JSON that reads back and is written the same again.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proto/CmdCallRequest.h"
#include "proto/CmdCallResponse.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "proto/CmdConferenceUpdateResponse.h"
#include "proto/CmdConferencesList.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdConnectToConferenceResponse.h"
#include "proto/CmdCreateTempConference.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdDisconnectFromConference.h"
#include "proto/CmdMediaAddressesList.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdMicrophoneActive.h"
#include "proto/CmdRendererConnect.h"
#include "proto/CmdRendererDisconnect.h"
#include "proto/CmdResolutionChange.h"
#include "proto/CmdScheduleConnect.h"
#include "proto/CmdSendConnectToConference.h"
#include "proto/CmdSetMaxBitrate.h"
#include "proto/CmdWantSpeak.h"
#include "proto/CmdWebRTC.h"

namespace {

// Reads text into a default record; an error escaping here (a reader refusing what our own
// writer wrote) ends the run.
template <typename Record>
std::string Rewrite(const std::string& text) {
    Record record;
    if (!record.Parse(text)) std::abort();
    return record.Serialize();
}

template <typename Record>
void CheckWritten(const Record& record) {
    const std::string first = record.Serialize();
    if (!nlohmann::json::accept(first)) std::abort();  // we wrote something that is not JSON
    const std::string second = Rewrite<Record>(first);
    if (Rewrite<Record>(second) != second) std::abort();
}

// Strict readers: false for broken JSON, documented exceptions for the rest.
template <typename Record>
void CheckStrict(std::string_view frame) {
    Record record;
    try {
        if (!record.Parse(frame)) return;
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    CheckWritten(record);
}

// Lenient readers: never throw.
template <typename Record>
void CheckLenient(std::string_view frame) {
    Record record;
    if (record.Parse(frame)) CheckWritten(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);

    CheckStrict<Proto::CONFERENCE_UPDATE_REQUEST::Command>(frame);
    CheckStrict<Proto::CONFERENCE_UPDATE_RESPONSE::Command>(frame);
    CheckStrict<Proto::CONFERENCES_LIST::Command>(frame);
    CheckStrict<Proto::CONNECT_TO_CONFERENCE_REQUEST::Command>(frame);
    CheckStrict<Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command>(frame);
    CheckStrict<Proto::CREATE_TEMP_CONFERENCE::Command>(frame);
    CheckLenient<Proto::DISCONNECT_FROM_CONFERENCE::Command>(frame);
    CheckStrict<Proto::CHANGE_MEMBER_STATE::Command>(frame);
    CheckStrict<Proto::CALL_REQUEST::Command>(frame);
    CheckStrict<Proto::CALL_RESPONSE::Command>(frame);
    CheckStrict<Proto::DEVICE_PARAMS::Command>(frame);
    CheckStrict<Proto::DEVICE_CONNECT::Command>(frame);
    CheckStrict<Proto::DEVICE_DISCONNECT::Command>(frame);
    CheckStrict<Proto::MEDIA_ADDRESSES_LIST::Command>(frame);
    CheckStrict<Proto::MICROPHONE_ACTIVE::Command>(frame);
    CheckStrict<Proto::RENDERER_CONNECT::Command>(frame);
    CheckStrict<Proto::RENDERER_DISCONNECT::Command>(frame);
    CheckStrict<Proto::RESOLUTION_CHANGE::Command>(frame);
    CheckStrict<Proto::SET_MAX_BITRATE::Command>(frame);
    CheckStrict<Proto::SCHEDULE_CONNECT::Command>(frame);
    CheckStrict<Proto::SEND_CONNECT_TO_CONFERENCE::Command>(frame);
    CheckStrict<Proto::WANT_SPEAK::Command>(frame);
    CheckLenient<Proto::WEBRTC_OFFER::Command>(frame);
    CheckLenient<Proto::WEBRTC_ANSWER::Command>(frame);
    CheckLenient<Proto::WEBRTC_ICE_CANDIDATE::Command>(frame);

    Proto::MEMBER_ACTION::Command action;
    try {
        if (action.Parse(frame)) {
            CheckWritten(action);
            if (action.LacksRequiredTarget() && action.FirstTarget().has_value()) std::abort();
        }
    } catch (const nlohmann::json::exception&) {
    } catch (const std::out_of_range&) {
    }
    Proto::CALL_REQUEST::Command call;
    try {
        if (call.Parse(frame)) (void)Proto::CALL_REQUEST::str(call.type);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
