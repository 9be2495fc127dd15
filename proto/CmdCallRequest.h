#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "call_request": a client rings another user (or withdraws the ring); the server passes it
// to the callee's command connections with the caller's identity.
namespace Proto::CALL_REQUEST {

inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view CONNECTION_ID = "connection_id";
inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view TIME_LIMIT = "time_limit";

enum class Type : int32_t {
    Undefined = 0,
    Invocation = 1,  // ring the callee
    Cancel = 2,      // withdraw the invitation
};

// "Undefined", "Invocation" or "Cancel"; empty for any other value.
std::string_view str(Type type) noexcept;

struct Command {
    std::string name;  // from a client: the callee (number if all digits, else display name)
    int64_t id = 0;    // to the callee: the caller's user id
    uint32_t connection_id = 0;
    Type type = Type::Undefined;
    uint64_t time_limit = 0;

    Command() = default;
    Command(std::string_view name, int64_t id, uint32_t connection_id, Type type,
            uint64_t time_limit)
        : name(name), id(id), connection_id(connection_id), type(type), time_limit(time_limit) {}

    // All five members always written, in the order above.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CALL_REQUEST
