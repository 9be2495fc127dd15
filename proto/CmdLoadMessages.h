#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "load_messages", client to server: a request for message history, in one of three modes:
// from_dt non-zero synchronises; else limit non-zero asks for one page of one chat; else every
// message of the user's chats. latest_per_chat keeps only each chat's newest message.
namespace Proto::LOAD_MESSAGES {

inline constexpr std::string_view FROM = "from_dt";
inline constexpr std::string_view BEFORE = "before_dt";
inline constexpr std::string_view BEFORE_GUID = "before_guid";
inline constexpr std::string_view CONTACT_ID = "contact_id";
inline constexpr std::string_view CONFERENCE_TAG = "conference_tag";
inline constexpr std::string_view LIMIT = "limit";
inline constexpr std::string_view LATEST_PER_CHAT = "latest_per_chat";
inline constexpr std::string_view REQUEST_ID = "request_id";

struct Command {
    uint64_t from_dt = 0;
    uint64_t before_dt = 0;   // page cursor; 0: from the newest
    std::string before_guid;  // with before_dt: messages at exactly that time sorting before
    int64_t contact_id = 0;   // private chat with that user when 1 or more
    std::string conference_tag;
    uint32_t limit = 0;  // page size; the handler serves at most 100
    uint32_t latest_per_chat = 0;
    std::string request_id;  // echoed in the paged answer

    Command() = default;
    explicit Command(uint64_t from_dt) : from_dt(from_dt) {}

    // The JSON library's compact text: the set fields only, keys in ascending order
    // ({"load_messages":{}} for a default record); invalid UTF-8 becomes U+FFFD.
    std::string Serialize() const;
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::LOAD_MESSAGES
