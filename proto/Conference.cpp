/*
 * Turns a conference into JSON object text and fills one from an already parsed object. Writing is
 * one JsonWriter chain, so the call order is the key order on the wire, while Parse looks each key
 * up by name and accepts any order. Parse resets nothing: absent keys keep their old values and
 * members are appended, so a reused object needs Clear() first.
 */
#include "proto/Conference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Keys.h"

namespace Proto {

Conference::Conference(int64_t id) : id(id) {}

Conference::Conference(std::string_view tag) : tag(tag) {}

Conference::Conference(int64_t id, bool deleted) : id(id), deleted(deleted) {}

// Avatar, the schedule fields and participants_count are not parameters and keep their header
// defaults.
Conference::Conference(int64_t id, std::string_view tag, std::string_view name,
                       std::string_view descr, std::string_view founder, int64_t founder_id,
                       ConferenceType type, uint32_t grants, uint32_t duration,
                       const std::vector<Member>& members, bool connect_members, bool temp,
                       bool deleted)
    : id(id),
      tag(tag),
      name(name),
      descr(descr),
      founder(founder),
      founder_id(founder_id),
      type(type),
      grants(grants),
      duration(duration),
      members(members),
      connect_members(connect_members),
      temp(temp),
      deleted(deleted) {}

// Assigning a default-constructed value keeps the header initialisers as the one place where
// defaults are set.
void Conference::Clear() { *this = Conference(); }

// Conference(7, true) writes just the id, an empty avatar, a participants count of 0, the deleted
// flag as 1 and an empty members array.
void Conference::SerializeTo(std::string& out) const {
    JsonWriter(out)
        .BeginObject()
        .Number(ID, id)
        .OptText(TAG, tag)
        .OptText(NAME_, name)
        .OptText(DESCR, descr)
        .Text(AVATAR, avatar)
        .OptText(FOUNDER, founder)
        .OptNumber(FOUNDER_ID, founder_id)
        .OptNumber(TYPE, type)
        .OptNumber(GRANTS, grants)
        .OptNumber(DURATION, duration)
        .OptNumber(SCHEDULE_TIME, schedule_time)
        .OptNumber(SCHEDULE_WEEK_DAYS, schedule_week_days)
        .OptNumber(SCHEDULE_DURATION, schedule_duration)
        .OptNumber(SCHEDULE_SOON_TIME, schedule_soon_time)
        .OptFlag(SCHEDULE_CLEAR, schedule_clear)
        .Number(PARTICIPANTS_COUNT, participants_count)
        .OptFlag(CONNECT_MEMBERS, connect_members)
        .OptFlag(TEMP, temp)
        .OptFlag(DELETED, deleted)
        .Records(MEMBERS, members)
        .EndObject();
}

std::string Conference::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

bool Conference::Parse(const JsonObject& o, bool membersOptional) {
    // Read first, so a missing id throws before any field has changed.
    ReadRequired(o, ID, id);
    Read(o, TAG, tag);
    Read(o, NAME_, name);
    Read(o, DESCR, descr);
    Read(o, AVATAR, avatar);
    Read(o, FOUNDER, founder);
    Read(o, FOUNDER_ID, founder_id);  // a user id: out of the signed range refused, not wrapped
    Read<uint32_t>(o, TYPE, type);
    Read(o, GRANTS, grants);
    // Keeps the low 32 bits although the field has 64: 4294967297 is stored as 1.
    Read<uint32_t>(o, DURATION, duration);
    Read(o, SCHEDULE_TIME, schedule_time);
    Read(o, SCHEDULE_WEEK_DAYS, schedule_week_days);
    Read(o, SCHEDULE_DURATION, schedule_duration);
    Read(o, SCHEDULE_SOON_TIME, schedule_soon_time);
    // Flags here are tested over 32 bits, so 256 counts as set; the default 8-bit read would see
    // 0.
    Read<uint32_t>(o, SCHEDULE_CLEAR, schedule_clear);
    Read(o, PARTICIPANTS_COUNT, participants_count);
    Read<uint32_t>(o, CONNECT_MEMBERS, connect_members);
    Read<uint32_t>(o, TEMP, temp);
    Read<uint32_t>(o, DELETED, deleted);
    // A null list adds nothing, and a bad element throws with the members before it already
    // appended.
    ReadRecords(o, MEMBERS, members, /*required=*/!membersOptional);
    return true;
}

}  // namespace Proto
