#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "call_response": the callee's answer to a call_request, forwarded to the caller with the
// callee's identity; also the server's own answer when a call cannot be placed.
namespace Proto::CALL_RESPONSE {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view CONNECTION_ID = "connection_id";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view TIME_LIMIT = "time_limit";

// Answering clients choose their own values, passed on unchanged; the server writes these.
enum class Type : int32_t {
    Undefined = 0,
    Refused = 1,      // the request named the caller himself
    Unreachable = 2,  // no connected client matches, or the callee has no command connection
};

struct Command {
    int64_t id = 0;  // from the callee: the caller's user id; to the caller: the callee's
    uint32_t connection_id = 0;
    std::string name;
    Type type = Type::Undefined;
    uint64_t time_limit = 0;

    Command() = default;
    Command(int64_t id, uint32_t connection_id, std::string_view name, Type type,
            uint64_t time_limit)
        : id(id), connection_id(connection_id), name(name), type(type), time_limit(time_limit) {}

    // All five members always written, in the order above.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CALL_RESPONSE
