#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processor/directory/Directory.h"
#include "proto/Group.h"

namespace Processor {

// One change of a user account. An empty optional keeps the stored value; a given text is
// written even when empty. Name, login and password keep the stored value when empty.
struct Directory::UserEdit {
    int64_t id = 0;
    std::optional<std::vector<Proto::Group>> groups;  // replaces the memberships when given
    std::string name;
    std::string login;
    std::string password;  // in clear; hashed before it is stored
    int32_t number = -1;
    int64_t time_limit = -1;
    int allow_create_conference = -1;
    int use_only_tcp = -1;
    int use_consolidator = -1;
    std::optional<std::string> guid;
    UserProfile profile;
    int64_t grants = -1;  // 0 or more replaces the whole word
    // A new password ends every token and session the user held before; the session given
    // here (the user's own that made the change) and its channels stay.
    Session keep;
};

}  // namespace Processor
