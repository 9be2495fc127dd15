/*
 * Builds the request as a document of the JSON library and dumps it, so keys come out sorted
 * whatever the order of the calls. Fields that are 0 or empty are left out of the text. Parse
 * takes the same keys one by one from the frame's body.
 */
#include "proto/CmdLoadMessages.h"

#include "proto/JsonReader.h"

namespace Proto::LOAD_MESSAGES {

std::string Command::Serialize() const {
    nlohmann::json body = nlohmann::json::object();
    const auto set = [&body](std::string_view key, auto value) { body[std::string(key)] = value; };
    // from_dt 5 alone gives {"load_messages":{"from_dt":5}}.
    if (from_dt != 0) set(FROM, from_dt);
    if (before_dt != 0) set(BEFORE, before_dt);
    if (!before_guid.empty()) set(BEFORE_GUID, before_guid);
    // Tests for 0, not for below 1, so a negative id is still written.
    if (contact_id != 0) set(CONTACT_ID, contact_id);
    if (!conference_tag.empty()) set(CONFERENCE_TAG, conference_tag);
    if (limit != 0) set(LIMIT, limit);
    if (latest_per_chat != 0) set(LATEST_PER_CHAT, latest_per_chat);
    if (!request_id.empty()) set(REQUEST_ID, request_id);
    nlohmann::json doc = nlohmann::json::object();
    doc[std::string(NAME)] = std::move(body);
    // The default error handler would throw on invalid UTF-8 in a text.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, FROM, from_dt);
        Read(body, BEFORE, before_dt);
        Read(body, BEFORE_GUID, before_guid);
        Read(body, CONTACT_ID, contact_id);
        Read(body, CONFERENCE_TAG, conference_tag);
        Read(body, LIMIT, limit);
        Read(body, LATEST_PER_CHAT, latest_per_chat);
        Read(body, REQUEST_ID, request_id);
    });
}

}  // namespace Proto::LOAD_MESSAGES
