#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/JsonObject.h"

namespace Proto {

// One user group: an element of "group_list", of a member's "groups", and the "group" of
// "group_update_request". A plain value; the group handlers build it from the groups table.
struct Group {
    int64_t id = 0;
    int64_t parent_id = -1;  // -1: not set
    std::string tag;         // a client joins a group by its tag (and password)
    std::string name;
    int64_t owner_id = -1;  // -1: not set
    std::string password;   // read from client requests; never written to a client
    uint32_t grants = 0;
    int32_t level = -1;  // depth in a group-tree listing; -1: not set
    bool deleted = false;

    Group() = default;
    Group(std::string_view tag, std::string_view password);
    explicit Group(int64_t id, bool deleted = false);
    Group(int64_t id, int64_t parent_id, std::string_view tag, std::string_view name,
          int64_t owner_id, std::string_view password, uint32_t grants, int32_t level,
          bool deleted);

    // {"id":..,"parent_id":..,"tag":..,"name":..,"owner_id":..,"grants":..,"level":..,
    // "deleted":1}, unset fields left out. The password is never written: every group text
    // the server writes goes to a client.
    std::string Serialize() const;
    void SerializeTo(std::string& out) const;
    // The same with "password" (after "owner_id", when not empty): the client's side of
    // "group_update_request", for tools and tests that act as a client.
    void SerializeRequestTo(std::string& out) const;

    // Reads "id" (required), then the other keys when present. Returns true, or throws
    // std::out_of_range("map::at") / nlohmann type error 302 (see proto/JsonReader.h).
    bool Parse(const JsonObject& object);

    bool operator==(const Group&) const = default;

private:
    void Write(std::string& out, bool withPassword) const;
};

}  // namespace Proto
