#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Member.h"

// "contact_list", server to client: the contacts, with the order and number display the
// client is to apply. Also the administration API's user list reply.
namespace Proto::CONTACT_LIST {

inline constexpr std::string_view SORT_TYPE = "sort_type";
inline constexpr std::string_view SHOW_NUMBERS = "show_numbers";
inline constexpr std::string_view MEMBERS = "members";

enum class SortType : int32_t {
    Undefined = 0,  // left out
    ByName = 1,
    ByNumber = 2,
};

struct Command {
    SortType sort_type = SortType::Undefined;
    bool show_numbers = false;
    std::vector<Member> members;

    Command() = default;
    explicit Command(const std::vector<Member>& members) : members(members) {}
    Command(SortType sort_type, bool show_numbers, const std::vector<Member>& members)
        : sort_type(sort_type), show_numbers(show_numbers), members(members) {}

    // [sort_type], [show_numbers as 1], "members" always ([] when empty).
    std::string Serialize() const;
    // "members" is required, also when the value under the name is not an object (type error
    // 304, out-of-range error 403); members are appended.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONTACT_LIST
