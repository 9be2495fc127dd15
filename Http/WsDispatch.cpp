#include "Http/WsDispatch.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Http/NetErrors.h"
#include "common/Logger.h"
#include "common/SourceLogThrottle.h"
#include "processor/IProcessor.h"
#include "processor/IWSSession.h"
#include "proto/CmdCallRequest.h"
#include "proto/CmdCallResponse.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "proto/CmdConnectRequest.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdContactsUpdate.h"
#include "proto/CmdCreateTempConference.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdGroupUpdateRequest.h"
#include "proto/CmdLoadBlobs.h"
#include "proto/CmdLoadMessages.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdMicrophoneActive.h"
#include "proto/CmdPushSubscriptionUpdate.h"
#include "proto/CmdRendererConnect.h"
#include "proto/CmdRendererDisconnect.h"
#include "proto/CmdResolutionChange.h"
#include "proto/CmdScheduleConnect.h"
#include "proto/CmdSearchContact.h"
#include "proto/CmdSendConnectToConference.h"
#include "proto/CmdSetMaxBitrate.h"
#include "proto/CmdSsoNegotiate.h"
#include "proto/CmdUserUpdateRequest.h"
#include "proto/CmdWantSpeak.h"
#include "proto/CmdWebRTC.h"
#include "proto/CommandType.h"
#include "proto/ParseErrorScope.h"
#include "proto/Redact.h"

namespace Http {
namespace {

using Session = std::shared_ptr<IWSSession>;
using Core = Processor::IProcessor;

// A command with a record: parse, then call the operation with it. A false Parse has already
// been logged by the record and drops the frame.
template <class Record, class Op>
void with_record(std::string_view frame, Op&& op) {
    Record record;
    if (!record.Parse(frame)) return;
    op(record);
}

#define MV_RECORD_ROW(NS, OPERATION)                                                  \
    case Proto::NS::kCommandType:                                                     \
        with_record<Proto::NS::Command>(                                              \
            frame, [&](const Proto::NS::Command& c) { core.OPERATION(session, c); }); \
        return;

void dispatch_command(Core& core, const Session& session, Proto::CommandType type,
                      std::string_view frame) {
    switch (type) {
        MV_RECORD_ROW(USER_UPDATE_REQUEST, UserUpdate)
        MV_RECORD_ROW(SSO_NEGOTIATE_REQUEST, SSONegotiate)
        MV_RECORD_ROW(CONNECT_REQUEST, Logon)
        MV_RECORD_ROW(SET_MAX_BITRATE, SetMaxBitrate)
        MV_RECORD_ROW(SEARCH_CONTACT, SearchContact)
        MV_RECORD_ROW(CONTACTS_UPDATE, UpdateContacts)
        MV_RECORD_ROW(DEVICE_PARAMS, GetNewDeviceParams)
        MV_RECORD_ROW(DEVICE_CONNECT, AddCaptureDevice)
        MV_RECORD_ROW(DEVICE_DISCONNECT, DeleteCaptureDevice)
        MV_RECORD_ROW(RENDERER_CONNECT, AddReceiverToTranslation)
        MV_RECORD_ROW(RENDERER_DISCONNECT, DeleteReceiverFromTranslation)
        MV_RECORD_ROW(RESOLUTION_CHANGE, ChangeResolution)
        MV_RECORD_ROW(MICROPHONE_ACTIVE, MicrophoneActive)
        MV_RECORD_ROW(CALL_REQUEST, CallRequest)
        MV_RECORD_ROW(CALL_RESPONSE, CallResponse)
        MV_RECORD_ROW(CONFERENCE_UPDATE_REQUEST, UpdateConference)
        MV_RECORD_ROW(CREATE_TEMP_CONFERENCE, CreateTempConference)
        MV_RECORD_ROW(SEND_CONNECT_TO_CONFERENCE, SendConnectToConference)
        MV_RECORD_ROW(CONNECT_TO_CONFERENCE_REQUEST, ConnectToConference)
        MV_RECORD_ROW(GROUP_UPDATE_REQUEST, UpdateGroup)
        MV_RECORD_ROW(MEMBER_ACTION, MemberAction)
        MV_RECORD_ROW(WANT_SPEAK, WantSpeak)
        MV_RECORD_ROW(DELIVERY_MESSAGES, DeliveryMessages)
        MV_RECORD_ROW(LOAD_MESSAGES, LoadMessages)
        MV_RECORD_ROW(LOAD_BLOBS, LoadBlobs)
        MV_RECORD_ROW(WEBRTC_OFFER, WebRTCOffer)
        MV_RECORD_ROW(WEBRTC_ICE_CANDIDATE, WebRTCIceCandidate)
        MV_RECORD_ROW(PUSH_SUBSCRIPTION_UPDATE, PushSubscriptionUpdate)
        case Proto::SCHEDULE_CONNECT::kCommandType:
            // A client only ever declines an invitation; anything else is read and dropped.
            with_record<Proto::SCHEDULE_CONNECT::Command>(
                frame, [&](const Proto::SCHEDULE_CONNECT::Command& c) {
                    if (c.decline) core.DeclineConferenceInvite(session, c);
                });
            return;
        case Proto::DISCONNECT::kCommandType:
            core.Logout(session, true);  // the only forced logout a client can ask for
            return;
        case Proto::GROUP_LIST::kCommandType:
            core.GroupList(session);
            return;
        case Proto::CONFERENCES_LIST::kCommandType:
            core.ConferencesList(session);
            return;
        case Proto::DISCONNECT_FROM_CONFERENCE::kCommandType:
            core.DisconnectFromConference(session);
            return;
        case Proto::TURN_SPEAKER::kCommandType:
            core.TurnSpeaker(session);
            return;
        case Proto::REQUEST_MEDIA_ADDRESSES::kCommandType:
            core.RequestMediaAddresses(session);
            return;
        case Proto::WEBRTC_ROUTES_REQUEST::kCommandType:
            core.WebRTCRoutes(session);
            return;
        default:
            // Unknown names and the server's own replies and notices.
            core.HandleClientDiagnosticCommand(session, frame);
            return;
    }
}

#undef MV_RECORD_ROW

// The preview of a failing frame, with every credential value replaced.
std::string safe_preview(std::string_view frame) {
    try {
        return log_preview(Proto::RedactForLog(frame));
    } catch (...) {
        return "-";
    }
}

// Whether a line about this session's input may be written now: the lines of its address share
// one budget (Common::SourceLogThrottle::Shared); when some were held back, a line telling how
// many goes first. Without a guard every line is written.
bool input_line_allowed(const Session& session, ws_input_guard* guard) {
    if (guard == nullptr) return true;
    if (guard->source == 0) guard->source = LogSource(session.get());
    std::uint64_t suppressed = 0;
    if (!Common::SourceLogThrottle::Shared().Allow(guard->source, suppressed)) return false;
    if (suppressed > 0) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("WS {0}:{1}: {2} failed frames were not logged", session->client_ip(),
                   session->client_port(), suppressed);
    }
    return true;
}

void log_failure(const Session& session, const char* kind, Proto::CommandType type,
                 std::string_view error, std::string_view frame, ws_input_guard* guard) {
    try {
        if (!input_line_allowed(session, guard)) return;
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS {} failed: {}:{} command_type={} error={} payload={}", kind,
                    session->client_ip(), session->client_port(), type, error, safe_preview(frame));
    } catch (...) {
        // Logging must not end the read loop either.
    }
}

void log_refused_before_logon(const Session& session, Proto::CommandType type, bool binary,
                              ws_input_guard* guard) {
    try {
        if (!input_line_allowed(session, guard)) return;
        Common::GetLogger(Common::kErrorLogger)
            ->warn("WS {} refused before logon: {}:{} command_type={} [SECURITY ALERT!]",
                   binary ? "binary message" : "text command", session->client_ip(),
                   session->client_port(), type);
    } catch (...) {
        // Logging must not end the read loop either.
    }
}

// Runs one call into the core; whatever it throws is logged with the command number and
// swallowed, so no exception ever reaches an I/O thread. True when nothing was thrown.
template <class F>
bool guarded(const Session& session, const char* kind, Proto::CommandType& type,
             std::string_view frame, ws_input_guard* guard, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        log_failure(session, kind, type, e.what(), frame, guard);
    } catch (...) {
        log_failure(session, kind, type, "unknown", frame, guard);
    }
    return false;
}

// Malformed frames of one address (`source`) so far, this one included. Followed for at most
// kMaxMalformedSources addresses; past that the counts start afresh.
std::uint32_t next_malformed(std::uint64_t source) {
    constexpr std::size_t kMaxMalformedSources = 4096;
    static std::mutex mutex;
    static std::unordered_map<std::uint64_t, std::uint32_t> counts;  // guarded by mutex
    std::lock_guard lock(mutex);
    if (counts.size() >= kMaxMalformedSources && !counts.contains(source)) counts.clear();
    return ++counts[source];
}

// One more malformed frame from the connection's address; every kMalformedPerFailure-th counts
// toward the ban of the address, and a banned peer loses the connection.
void count_malformed(Core& core, const Session& session, ws_input_guard& guard) {
    if (guard.source == 0) guard.source = LogSource(session.get());
    if (next_malformed(guard.source) % kMalformedPerFailure != 0) return;
    try {
        if (core.ReportMalformedInput(session)) session->close();
    } catch (...) {
        // The count is best effort; the frame has been dropped either way.
    }
}

}  // namespace

bool allowed_before_logon(std::uint32_t command_type) {
    return command_type == Proto::CONNECT_REQUEST::kCommandType ||
           command_type == Proto::SSO_NEGOTIATE_REQUEST::kCommandType ||
           command_type == Proto::DISCONNECT::kCommandType;
}

void dispatch_ws_message(Core& core, const Session& session, std::string_view message, bool binary,
                         bool is_can, ws_input_guard* guard) {
    Proto::CommandType type = 0;
    if (is_can) {
        if (binary) {
            guarded(session, "binary message", type, {}, guard,
                    [&] { session->write(std::string(kCanBinaryError)); });
        } else {
            guarded(session, "worker message", type, message, guard,
                    [&] { core.CanMessage(session, message); });
        }
        return;
    }
    // Before its logon a client session reaches the core with the steps of a logon only; the
    // rest is refused unread, within its address's budget of lines, and counted as malformed.
    const bool gated = guard != nullptr && !guard->logged_on;
    if (binary) {
        if (gated) {
            log_refused_before_logon(session, type, true, guard);
            return count_malformed(core, session, *guard);
        }
        guarded(session, "binary message", type, {}, guard,
                [&] { core.WSBinary(session, message); });
        return;
    }
    std::optional<Proto::ParseErrorScope> scope;
    if (guard != nullptr) {
        if (guard->source == 0) guard->source = LogSource(session.get());
        scope.emplace(Common::SourceLogThrottle::Shared(), guard->source);
    }
    bool refused = false;
    const bool ok = guarded(session, "text command", type, message, guard, [&] {
        type = Proto::GetCommandType(message);
        refused = gated && !allowed_before_logon(type);
        if (!refused) dispatch_command(core, session, type, message);
    });
    if (refused) log_refused_before_logon(session, type, false, guard);
    if (guard != nullptr && (refused || !ok || scope->failed())) {
        scope.reset();
        count_malformed(core, session, *guard);
    }
}

void open_can_link(Core& core, const Session& session, std::string_view bearer_token,
                   std::string_view peer) {
    try {
        core.CanOpen(session, bearer_token);
    } catch (const std::exception& e) {
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS worker open failed: {} error={}", peer, e.what());
    } catch (...) {
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS worker open failed: {} error=unknown", peer);
    }
}

void logout_ws_session(Core& core, const Session& session, std::string_view peer) {
    try {
        core.Logout(session, false);
    } catch (const std::exception& e) {
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS logout failed: {} error={}", peer, e.what());
    } catch (...) {
        Common::GetLogger(Common::kErrorLogger)->error("WS logout failed: {} error=unknown", peer);
    }
}

}  // namespace Http
