#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"
#include "proto/Conference.h"

// "conference_update_request": a client creates, edits, deletes, joins or leaves a conference.
namespace Proto::CONFERENCE_UPDATE_REQUEST {

inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view CONFERENCE = "conference";

// Values travel as numbers and pass unchanged; any other value is answered like Undefined.
enum class Action : int32_t {
    Undefined = 0,
    Create = 1,  // from the record's conference, the asking user as founder; its id ignored
    Edit = 2,    // store the conference under its id
    Delete = 3,  // the conference with the record's conference id
    Join = 4,    // the conference whose tag is the record's conference tag
    Leave = 5,   // the conference with the record's conference id
};

struct Command {
    Action action = Action::Undefined;
    Conference conference;

    Command() = default;
    Command(Action action, const Conference& conference) : action(action), conference(conference) {}

    // {"conference_update_request":{"action":A,"conference":{...}}}, both always.
    std::string Serialize() const;
    // The value under the name must be an object (type error 304 "cannot use at() with ...")
    // and "conference" is required (out-of-range error 403) and must be an object, read into
    // the record's own conference by Conference::Parse ("members" optional here). False after a logged JSON syntax
    // error; other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONFERENCE_UPDATE_REQUEST
