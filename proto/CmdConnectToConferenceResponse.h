#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "connect_to_conference_response": whether the client joined and, when it did, the
// conference's identity and current time window.
namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE {

inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view GRANTS = "grants";
inline constexpr std::string_view FOUNDER_ID = "founder_id";
inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view TEMP = "temp";
inline constexpr std::string_view STARTED_AT = "started_at";
inline constexpr std::string_view ENDS_AT = "ends_at";

enum class Result : int32_t {
    Undefined = 0,
    Success = 1,           // sent with every field filled
    NotFound = 2,          // no live conference has the tag
    NotAllowed = 3,        // the conference's access rules refuse the user
    TimeLimitExpired = 5,  // the current time window has ended
};

struct Command {
    Result result = Result::Undefined;
    int64_t id = 0;  // the conference id
    uint32_t grants = 0;
    int64_t founder_id = 0;
    std::string tag;
    std::string name;
    bool temp = false;
    uint64_t started_at = 0;  // Unix seconds; 0: no window
    uint64_t ends_at = 0;     // Unix seconds; 0: no end

    Command() = default;
    explicit Command(Result result) : result(result) {}
    Command(Result result, int64_t id, uint32_t grants, int64_t founder_id, std::string_view tag,
            std::string_view name, bool temp, uint64_t started_at, uint64_t ends_at)
        : result(result),
          id(id),
          grants(grants),
          founder_id(founder_id),
          tag(tag),
          name(name),
          temp(temp),
          started_at(started_at),
          ends_at(ends_at) {}

    // "result" always, then "grants" (before "id" on the wire), "id", "founder_id", "tag",
    // "name", "started_at", "ends_at" each when not 0 or empty, and "temp":1 when set.
    std::string Serialize() const;
    // The value under the name must be an object (type error 304) and "result" is required
    // (out-of-range error 403). False after a logged JSON syntax error; other faults throw
    // (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE
