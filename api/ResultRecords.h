#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The administration API's generic reply: a code, a short message and, where a route returns an
// identifier, further members the route writes itself. Unset members are left out.
namespace API::RESULT {

inline constexpr std::string_view CODE = "code";
inline constexpr std::string_view MESSAGE = "message";

struct Command {
    uint32_t code = 0;    // left out when 0
    std::string message;  // left out when empty
    // Ready JSON members ("key":value,... without braces), written unchanged and never checked:
    // the route that builds it owns its validity. Never read.
    std::string extra;

    Command() = default;
    Command(uint32_t code, std::string_view message, std::string_view extra = {})
        : code(code), message(message), extra(extra) {}

    // {"code":..,"message":..,<extra>}, each part only when set; "{}" when nothing is.
    std::string Serialize() const;
    // Reads "code" (a number, true as 1, false as 0) and "message"; extra keeps its value.
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::RESULT
