#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/Group.h"
#include "proto/JsonObject.h"

namespace Proto {

// Kind of member; 0 is "not set" and leaves "type" out of the JSON. Other values are carried
// unchanged.
enum class MemberType : int32_t {
    Undefined = 0,
    User = 1,  // a user account: every record starts with it
};

// Presence of a user; 0 is "not set" and leaves "state" out. Other values are carried
// unchanged.
enum class MemberState : int32_t {
    Undefined = 0,
    Offline = 1,       // no logged-on command session
    Online = 2,        // logged on; in "change_member_state": the member left the conference
    InConference = 3,  // present in the conference
};

// One user as the protocol shows it to others: a contact ("contact_list"), a conference
// member ("change_member_state", Conference::members), a presence notice. A plain value.
struct Member {
    int64_t id = 0;
    MemberType type = MemberType::User;
    MemberState state = MemberState::Undefined;
    int64_t last_seen = 0;  // seconds since the Unix epoch; written only when > 0
    std::string login;
    std::string name;
    std::string number;  // directory number as decimal text
    std::string position;
    std::string phone;
    std::string email;
    std::string bio;
    std::string birth_date;
    std::string gender;
    std::string digital_footprint;
    std::string icon;
    std::string avatar;
    std::string avatar_hash;  // SHA-256 of the avatar, 64 lower-case hex digits
    // No key of its own: when true, "avatar" is written even when empty (tells the client to
    // drop the avatar it holds). Set by a present "avatar" key and by the full constructor
    // when given a non-empty avatar.
    bool avatar_set = false;
    std::vector<Group> groups;
    uint32_t max_input_bitrate = 0;
    uint32_t order = 0;
    bool has_camera = false;
    bool has_microphone = false;
    bool has_demonstration = false;
    uint32_t grants = 0;  // member grants of a conference member, user grants of a user
    bool deleted = false;

    Member() = default;
    explicit Member(int64_t id);
    Member(int64_t id, std::string_view name);
    // Without it a literal name would pick the (id, deleted) constructor.
    Member(int64_t id, const char* name) : Member(id, std::string_view(name)) {}
    Member(int64_t id, bool deleted);
    Member(int64_t id, MemberState state);
    Member(int64_t id, MemberState state, std::string_view login, std::string_view name,
           std::string_view number, const std::vector<Group>& groups);
    Member(int64_t id, MemberState state, std::string_view login, std::string_view name,
           std::string_view number, const std::vector<Group>& groups, uint32_t grants);
    Member(int64_t id, MemberType type, MemberState state, std::string_view login,
           std::string_view name, std::string_view number, const std::vector<Group>& groups,
           std::string_view icon, std::string_view avatar, uint32_t max_input_bitrate,
           uint32_t order, bool has_camera, bool has_microphone, bool has_demonstration,
           uint32_t grants, bool deleted);

    // One JSON object, keys in wire order, unset fields left out; groups are written without
    // their passwords.
    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

    // Reads "id" (required), then the other keys when present; "groups" (array, object or
    // null) is appended to. Returns true, or throws (see proto/JsonReader.h).
    bool Parse(const JsonObject& object);

    bool operator==(const Member&) const = default;
};

}  // namespace Proto
