#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "group_update_response", server to client: the outcome of a group_update_request.
namespace Proto::GROUP_UPDATE_RESPONSE {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view RESULT = "result";

enum class Result : int32_t {
    Undefined = 0,
    Success = 1,
    NotFound = 2,
    TagExists = 3,
    Denied = 4,
    WrongPassword = 5,
};

struct Command {
    int64_t id = -1;  // the group concerned; -1: none, left out
    Result result = Result::Undefined;

    Command() = default;
    explicit Command(Result result) : result(result) {}
    Command(int64_t id, Result result) : id(id), result(result) {}

    // [id unless -1], result.
    std::string Serialize() const;
    // The value under the name must be an object (type error 304); "result" required
    // (out-of-range error 403).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::GROUP_UPDATE_RESPONSE
