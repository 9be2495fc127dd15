#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"

// "member_action": one action of a conference member on other members of the same
// conference, the targets given by user id; from the server, the forwarded notice, its own
// requests (actor id -1) and the refusal.
namespace Proto::MEMBER_ACTION {

inline constexpr std::string_view IDS = "id";  // the target list travels under "id"
inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view ACTOR_ID = "actor_id";
inline constexpr std::string_view ACTOR_NAME = "actor_name";
inline constexpr std::string_view GRANTS = "grants";

// Values travel as numbers and pass unchanged; the unnamed ones are only forwarded.
enum class Action : int32_t {
    Undefined = 0,
    TurnOffCamera = 1,
    TurnOffMicrophone = 2,
    TurnOffDemonstration = 3,
    MoveToTop = 5,  // only the first target counts
    Kick = 9,
    SetGrants = 10,  // grants: the targets' new member grants
    Layout = 11,     // grants: the conference's layout code
    NotifyManagers = 12,
    LowerHands = 14,
    Reaction = 15,        // grants: the sender's reaction status, 0 to 5
    MusicMode = 16,       // grants: 1 on, 0 off
    TimeLimit = 17,       // grants: the conference's new end time, 0 to clear
    MicrophoneGain = 18,  // grants: a gain in percent, 25 to 200
};

enum class Result : int32_t {
    Undefined = 0,
    Denied = 2,  // the server's refusal
};

// Whether the action acts on the first listed target alone, so that a request without any
// target has nothing to act on and must be refused.
constexpr bool TakesFirstTarget(Action action) noexcept { return action == Action::MoveToTop; }

struct Command {
    std::vector<int64_t> ids;  // target user ids
    Action action = Action::Undefined;
    Result result = Result::Undefined;
    int64_t actor_id = 0;  // -1 when the server itself acts
    std::string actor_name;
    uint32_t grants = 0;  // the action's numeric parameter (see Action)

    Command() = default;
    Command(const std::vector<int64_t>& ids, Action action, uint32_t grants)
        : ids(ids), action(action), grants(grants) {}
    Command(Action action, Result result, int64_t actor_id, std::string_view actor_name)
        : action(action), result(result), actor_id(actor_id), actor_name(actor_name) {}
    explicit Command(Result result) : result(result) {}
    Command(int64_t id, Result result) : ids{id}, result(result) {}

    // The first target of an action that takes one; empty when the list is empty.
    std::optional<int64_t> FirstTarget() const {
        return ids.empty() ? std::nullopt : std::optional<int64_t>(ids.front());
    }
    // True for a request whose action takes the first target but which lists none: the
    // handler answers it with the refusal instead of acting on it.
    bool LacksRequiredTarget() const { return TakesFirstTarget(action) && ids.empty(); }

    // "id" (an array, [] when empty) always; "action", "result", "actor_id", "actor_name",
    // "grants" each only when not 0 or empty.
    std::string Serialize() const;
    // The value under the name must be an object and "id" is required (map::at); ids are
    // signed 64-bit user ids (never cut to 32 bits) and appended. False after a logged JSON
    // syntax error; other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::MEMBER_ACTION
