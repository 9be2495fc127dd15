/*
 * Turns a Room into the two JSON documents of the partner integration, one for the partner and one
 * for the holder of a join link. Both take the public base URL once per call, so the links within
 * a document agree, and both build the conference link through the same helper.
 */
#include "integration/RoomDocuments.h"

#include <nlohmann/json.hpp>

#include "common/URLEncode.h"
#include "integration/PartnerStore.h"
#include "integration/PartnerText.h"

namespace Integration {
namespace {

constexpr std::string_view kLayoutMode = "webinar";

// The tag is encoded because it becomes one path segment. This link changes when the tag does,
// while the "/j/" links depend on the tokens alone.
std::string ConferenceLink(const std::string& base, const Room& room) {
    return base + "/conferences/" + Common::URLEncode(room.tag);
}

}  // namespace

// The double braces around display_name make an object; single ones would give an array of two
// texts. Times that are not set appear as empty text, not as missing keys.
nlohmann::json RoomJson(const Room& room) {
    const std::string base = PublicBaseUrl();
    return {
        {"ends_at", room.ends_at},
        {"external_id", room.external_id},
        {"join_url", ConferenceLink(base, room)},
        {"layout_mode", kLayoutMode},
        {"room_id", room.conference_id},
        {"starts_at", room.starts_at},
        {"status", room.status},
        {"student", {{"display_name", room.student_display_name}}},
        {"student_join_url", base + "/j/" + room.student_token},
        {"tag", room.tag},
        {"teacher", {{"display_name", room.teacher_display_name}}},
        {"teacher_join_url", base + "/j/" + room.teacher_token},
        {"title", room.title},
    };
}

nlohmann::json JoinJson(const Room& room, std::string_view role) {
    const std::string base = PublicBaseUrl();
    // Exact match, while the document repeats role as it was passed.
    const bool teacher = role == "teacher";
    return {
        {"display_name", teacher ? room.teacher_display_name : room.student_display_name},
        {"ends_at", room.ends_at},
        {"external_id", room.external_id},
        {"features",
         {{"chat", false},
          {"main_navigation", false},
          {"recording_controls", false},
          {"transcription", false}}},
        {"join_url", ConferenceLink(base, room)},
        {"layout_mode", kLayoutMode},
        {"recording", {{"mode", "automatic"}}},
        {"result", 200},
        {"role", role},
        {"room_id", room.conference_id},
        {"starts_at", room.starts_at},
        {"status", room.status},
        {"tag", room.tag},
        {"title", room.title},
        {"ui_profile", "partner_videoroom"},
    };
}

}  // namespace Integration
