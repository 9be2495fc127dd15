#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace db {
class connection;
}

// The integration database: partner service accounts, partner rooms with their join tokens,
// one webhook subscription per partner, and the queue of outbound webhooks. Every operation
// opens its own connection; SQLite's locking is the only protection between them.
namespace Integration {

// One row of rooms, as the room routes, the join route and the conference hooks read it: a
// partner's room, keyed by the partner (its founder) and the partner's own external id. Its tag
// follows its conference's renames, and the set-aside of the state the conference left under a
// tag once another takes the tag. Columns that may be NULL read as empty text, the status as
// "scheduled".
struct Room {
    int64_t conference_id = 0;
    int64_t founder_id = 0;
    int32_t conference_type = 0;
    int32_t conference_grants = 0;
    std::string external_id;
    std::string tag;
    std::string title;
    std::string description;
    std::string avatar;
    std::string starts_at;
    std::string ends_at;
    std::string status;
    std::string teacher_token;
    std::string student_token;
    std::string teacher_display_name;
    std::string student_display_name;
};

// Creates the tables and indexes that are missing; an existing file keeps its tables and rows.
// A rooms table of a file from before rooms were keyed per partner (one external id for all
// partners) is keyed anew, every row kept. False only when the file cannot be opened or the
// schema cannot be written.
bool EnsureSchema(db::connection& conn, std::string& error);

// The room of `partner` (its founder) with exactly this external id. False, with `room`
// unchanged, when there is none.
bool ReadRoom(db::connection& conn, std::string_view externalId, int64_t partner, Room& room);

}  // namespace Integration
