#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/JsonObject.h"
#include "proto/Member.h"

namespace Proto {

// Conference kind. Only Symmetric has behaviour (every participant speaks); every other
// value, 0 included, is carried and stored unchanged.
enum class ConferenceType : int32_t {
    Undefined = 0,
    Symmetric = 1,
};

// One conference: an element of "conferences_list" and the "conference" of
// "conference_update_request". A plain value.
struct Conference {
    int64_t id = 0;
    std::string tag;  // unique; clients join by it
    std::string name;
    std::string descr;
    std::string avatar;   // always written, "" when empty
    std::string founder;  // the founder's display name
    int64_t founder_id = 0;
    ConferenceType type = ConferenceType::Undefined;
    uint32_t grants = 0;
    uint64_t duration = 0;            // as a client states it; read as 32 bits
    uint64_t schedule_time = 0;       // first start, seconds since the epoch; 0: no schedule
    uint32_t schedule_week_days = 0;  // bit n: recurs on weekday n (Sunday 0); 0: once
    uint64_t schedule_duration = 0;   // seconds per session
    uint64_t schedule_soon_time = 0;  // next session's start (filled in lists)
    bool schedule_clear = false;      // edit request: remove the schedule
    uint32_t participants_count = 0;  // always written
    std::vector<Member> members;      // always written, [] when empty
    bool connect_members = false;
    bool temp = false;
    bool deleted = false;

    Conference() = default;
    explicit Conference(int64_t id);
    explicit Conference(std::string_view tag);
    explicit Conference(const char* tag) : Conference(std::string_view(tag)) {}
    Conference(int64_t id, bool deleted);
    Conference(int64_t id, std::string_view tag, std::string_view name, std::string_view descr,
               std::string_view founder, int64_t founder_id, ConferenceType type, uint32_t grants,
               uint32_t duration, const std::vector<Member>& members, bool connect_members,
               bool temp, bool deleted);

    // Every field back to its default.
    void Clear();

    // One JSON object ending in "members":[...]}.
    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

    // Reads "id" and "members" (both required unless membersOptional) and the other keys when
    // present; members are appended to. Returns true, or throws (see proto/JsonReader.h).
    bool Parse(const JsonObject& object, bool membersOptional = false);

    bool operator==(const Conference&) const = default;
};

}  // namespace Proto
