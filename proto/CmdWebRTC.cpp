/*
 * Writes and reads the three WebRTC signalling records: offer, answer and ICE candidate. All share
 * one route of five identifiers, handled by one writer and one reader, and add their own fields
 * after it. Each Parse hands a lambda to a common wrapper that opens the frame, turns exceptions
 * into false and passes on the lambda's verdict on whether the essential text is there. Serialize
 * makes no such check, so a record without that text can be written but gives false when parsed.
 */
#include "proto/CmdWebRTC.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "common/Logger.h"
#include "proto/JsonReader.h"
#include "proto/ParseErrorScope.h"
#include "proto/JsonWriter.h"

namespace Proto {

namespace {

constexpr std::string_view PEER_ID = "peer_id";
constexpr std::string_view CONFERENCE_TAG = "conference_tag";
constexpr std::string_view SCOPE = "scope";
constexpr std::string_view RTC_NODE_ID = "rtc_node_id";
constexpr std::string_view ENDPOINT_ID = "endpoint_id";
constexpr std::string_view SDP = "sdp";
constexpr std::string_view DEVICE_ID = "device_id";
constexpr std::string_view AUTHOR_SSRC = "author_ssrc";
constexpr std::string_view RECEIVER_SSRC = "receiver_ssrc";
constexpr std::string_view PORT = "port";
// Names two things: the nested object in the frame and the text inside that object.
constexpr std::string_view CANDIDATE = "candidate";
constexpr std::string_view SDP_MID = "sdpMid";
constexpr std::string_view SDP_MLINE_INDEX = "sdpMLineIndex";

// The key's text; empty when the key is absent or null; type error 302 for any other
// non-string.
std::string read_string(const JsonObject& object, std::string_view key) {
    const nlohmann::json* value = Find(object, key);
    if (value == nullptr || value->is_null()) return {};
    // The type error leaves as an exception, which ParseLenient catches, so one mistyped key fails
    // the whole frame.
    return ToText(*value);
}

// The key's value as a signed 32-bit number: the default when absent or null, 1 or 0 for a
// boolean, the low 32 bits of an integer, a fraction cut toward zero (never an undefined
// cast); type error 302 for a string, array or object.
int32_t read_int(const JsonObject& object, std::string_view key, int32_t def) {
    const nlohmann::json* value = Find(object, key);
    if (value == nullptr || value->is_null()) return def;
    return ToNumber<int32_t>(*value);
}

// Assigns all five identifiers, absent ones as empty, so nothing of an earlier frame stays in a
// reused record.
void ReadRoute(const JsonObject& body, WebRTCRoute& r) {
    r.peer_id = read_string(body, PEER_ID);
    r.conference_tag = read_string(body, CONFERENCE_TAG);
    r.scope = read_string(body, SCOPE);
    r.rtc_node_id = read_string(body, RTC_NODE_ID);
    r.endpoint_id = read_string(body, ENDPOINT_ID);
    // Absent, null and "" all end as "audio", so after a completed read the scope is never empty.
    if (r.scope.empty()) r.scope = kDefaultWebRTCScope;
}

// Writes the scope as it stands: an empty one goes out as "" and becomes "audio" only when the
// frame is read back.
void WriteRoute(JsonWriter& w, const WebRTCRoute& r) {
    w.Text(PEER_ID, r.peer_id);
    w.Text(CONFERENCE_TAG, r.conference_tag);
    w.Text(SCOPE, r.scope);
    w.Text(RTC_NODE_ID, r.rtc_node_id);
    w.Text(ENDPOINT_ID, r.endpoint_id);
}

// Parses the frame and runs read on the command's object; every fault is logged on "Error"
// and gives false. read returns whether the record carries its essential text.
template <typename ReadBody>
bool ParseLenient(std::string_view name, std::string_view frame, ReadBody&& read) {
    // The lambda runs inside the try as well, so faults in single fields end here too. Fields
    // assigned before the throw keep their new values, so after false the record may be partly
    // filled.
    try {
        nlohmann::json doc;
        if (!ParseFrame(name, frame, doc)) return false;
        return read(ToObject(FrameBody(doc, name)));
    } catch (const std::exception& e) {
        // When this gate refuses, the fault still gives false but no line is logged.
        if (!ParseErrorLineAllowed()) return false;
        Common::GetLogger(Common::kErrorLogger)
            ->critical("proto::{0} :: error parse command ({1})", name, DescribeError(e));
        return false;
    }
}

}  // namespace

namespace WEBRTC_OFFER {

// The node and endpoint ids stay empty and the four numbers 0, so Serialize writes the texts
// alone.
Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp)
    : WebRTCRoute(peer_id, conference_tag, scope), sdp(sdp) {}

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp, uint32_t device_id, uint32_t author_ssrc,
                 uint32_t receiver_ssrc, uint16_t port)
    : WebRTCRoute(peer_id, conference_tag, scope),
      sdp(sdp),
      device_id(device_id),
      author_ssrc(author_ssrc),
      receiver_ssrc(receiver_ssrc),
      port(port) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        WriteRoute(w, *this);
        w.Text(SDP, sdp);
        // A 0 is left out and read back as 0, so leaving it out loses nothing.
        w.OptNumber(DEVICE_ID, device_id);
        w.OptNumber(AUTHOR_SSRC, author_ssrc);
        w.OptNumber(RECEIVER_SSRC, receiver_ssrc);
        w.OptNumber(PORT, port);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseLenient(NAME, frame, [this](const JsonObject& body) {
        ReadRoute(body, *this);
        sdp = read_string(body, SDP);
        device_id = static_cast<uint32_t>(read_int(body, DEVICE_ID, 0));
        // SSRCs use the full unsigned 32-bit range, and the signed detour keeps the bits:
        // 4000000000 is read as -294967296, and the cast gives 4000000000 again.
        author_ssrc = static_cast<uint32_t>(read_int(body, AUTHOR_SSRC, 0));
        receiver_ssrc = static_cast<uint32_t>(read_int(body, RECEIVER_SSRC, 0));
        // Only the low 16 bits are kept: 70000 becomes 4464.
        port = static_cast<uint16_t>(read_int(body, PORT, 0));
        // All members are already assigned at this point, so the identifiers can be used even when
        // a missing SDP gives false.
        return !sdp.empty();
    });
}

}  // namespace WEBRTC_OFFER

namespace WEBRTC_ANSWER {

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp)
    : WebRTCRoute(peer_id, conference_tag, scope), sdp(sdp) {}

// All six parameters have the same type, so arguments in the wrong order still compile.
Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view rtc_node_id, std::string_view sdp, std::string_view endpoint_id)
    : WebRTCRoute(peer_id, conference_tag, scope, rtc_node_id, endpoint_id), sdp(sdp) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        WriteRoute(w, *this);
        w.Text(SDP, sdp);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseLenient(NAME, frame, [this](const JsonObject& body) {
        ReadRoute(body, *this);
        sdp = read_string(body, SDP);
        // A refusal, which has an empty SDP, also gives false; the return value alone does not
        // tell it from a broken frame.
        return !sdp.empty();
    });
}

}  // namespace WEBRTC_ANSWER

namespace WEBRTC_ICE_CANDIDATE {

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view candidate, std::string_view sdp_mid, int32_t sdp_mline_index)
    : WebRTCRoute(peer_id, conference_tag, scope),
      candidate(candidate),
      sdp_mid(sdp_mid),
      sdp_mline_index(sdp_mline_index) {}

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view rtc_node_id, std::string_view candidate, std::string_view sdp_mid,
                 int32_t sdp_mline_index, std::string_view endpoint_id)
    : WebRTCRoute(peer_id, conference_tag, scope, rtc_node_id, endpoint_id),
      candidate(candidate),
      sdp_mid(sdp_mid),
      sdp_mline_index(sdp_mline_index) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        WriteRoute(w, *this);
        w.BeginObject(CANDIDATE);
        w.Text(CANDIDATE, candidate);
        w.Text(SDP_MID, sdp_mid);
        // Written even when it is -1, which reads back as "not given".
        w.Number(SDP_MLINE_INDEX, sdp_mline_index);
        w.EndObject();
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseLenient(NAME, frame, [this](const JsonObject& body) {
        ReadRoute(body, *this);
        // The nested object the server writes, or the three keys beside the identifiers.
        const nlohmann::json* nested = Find(body, CANDIDATE);
        // The type of "candidate" picks the form. An object is the nested form, and all three keys
        // then come from inside it; a string means the flat form, where they come from the body.
        // With null or no key the flat form is taken too, the candidate is empty and Parse gives
        // false.
        const JsonObject& source =
            nested != nullptr && nested->is_object() ? ToObject(*nested) : body;
        candidate = read_string(source, CANDIDATE);
        sdp_mid = read_string(source, SDP_MID);
        // The default is -1 because 0 is a valid index, that of the first media section.
        sdp_mline_index = read_int(source, SDP_MLINE_INDEX, -1);
        return !candidate.empty();
    });
}

}  // namespace WEBRTC_ICE_CANDIDATE

}  // namespace Proto
