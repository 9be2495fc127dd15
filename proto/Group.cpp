/*
 * Converts a group to and from its JSON object text. Both public writers go through Write and
 * differ only in whether the password is included; JsonWriter's Records and Element call
 * SerializeTo, so nested groups go out without it.
 */
#include "proto/Group.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Keys.h"

namespace Proto {

Group::Group(std::string_view tag, std::string_view password) : tag(tag), password(password) {}

Group::Group(int64_t id, bool deleted) : id(id), deleted(deleted) {}

Group::Group(int64_t id, int64_t parent_id, std::string_view tag, std::string_view name,
             int64_t owner_id, std::string_view password, uint32_t grants, int32_t level,
             bool deleted)
    : id(id),
      parent_id(parent_id),
      tag(tag),
      name(name),
      owner_id(owner_id),
      password(password),
      grants(grants),
      level(level),
      deleted(deleted) {}

// Ids and level use -1 as "not set", so a 0 there is written, while grants of 0 are left out.
void Group::Write(std::string& out, bool withPassword) const {
    JsonWriter w(out);
    w.BeginObject()
        .Number(ID, id)
        .OptNumber(PARENT_ID, parent_id, -1)
        .OptText(TAG, tag)
        .OptText(NAME_, name)
        .OptNumber(OWNER_ID, owner_id, -1);
    // The chain is split for this condition; w remembers the comma state, so the next call
    // continues the same object.
    if (withPassword) w.OptText(PASSWORD, password);
    w.OptNumber(GRANTS, grants).OptNumber(LEVEL, level, -1).OptFlag(DELETED, deleted).EndObject();
}

void Group::SerializeTo(std::string& out) const { Write(out, false); }

void Group::SerializeRequestTo(std::string& out) const { Write(out, true); }

std::string Group::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

bool Group::Parse(const JsonObject& o) {
    ReadRequired(o, ID, id);
    Read(o, PARENT_ID, parent_id);
    Read(o, TAG, tag);
    Read(o, NAME_, name);
    Read(o, OWNER_ID, owner_id);
    Read(o, PASSWORD, password);
    Read(o, GRANTS, grants);
    Read(o, LEVEL, level);
    // Read as an 8-bit flag: 1 sets it, 256 has low bits 0 and clears it.
    Read(o, DELETED, deleted);
    return true;
}

}  // namespace Proto
