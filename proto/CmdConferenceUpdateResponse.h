#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "conference_update_response": the answer to a conference_update_request.
namespace Proto::CONFERENCE_UPDATE_RESPONSE {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view RESULT = "result";

// The answer carries no conference id.
inline constexpr int64_t kNoId = -1;

enum class Result : int32_t {
    Undefined = 0,  // unknown action, or storing the conference failed
    Success = 1,
    TagExists = 3,  // Create: a conference with the tag exists
    Denied = 4,     // the conference rights check refused the user
};

struct Command {
    int64_t id = kNoId;
    Result result = Result::Undefined;

    Command() = default;
    explicit Command(Result result) : result(result) {}
    Command(int64_t id, Result result) : id(id), result(result) {}

    // "id" unless it is -1 (0 and other negative ids are written), then "result".
    std::string Serialize() const;
    // The value under the name must be an object (type error 304) and "result" is required
    // (out-of-range error 403). False after a logged JSON syntax error; other faults throw
    // (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONFERENCE_UPDATE_RESPONSE
