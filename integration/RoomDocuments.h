#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace Integration {

struct Room;

// What a partner sees of its room: both join links (only an authenticated partner receives
// them), the conference link, times, status and display names.
nlohmann::json RoomJson(const Room& room);

// What a join link's holder learns: the role the link grants ("teacher" gets the teacher's
// display name, any other role the student's), how to present the room, and no token.
nlohmann::json JoinJson(const Room& room, std::string_view role);

}  // namespace Integration
