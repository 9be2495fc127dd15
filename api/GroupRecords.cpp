/*
 * Turns the group commands into JSON text and back. Serialize appends to a local string through a
 * JsonWriter chain, and Parse hands ParseObjectBody a lambda that fills the members once the body
 * has proved to be a JSON object. The record name passed along serves only to label the log line.
 */
#include "api/GroupRecords.h"

#include "api/BodyReader.h"
#include "proto/JsonWriter.h"

namespace API::CREATE_GROUP {

Command::Command(int64_t parent_id, std::string_view name, std::string_view tag,
                 std::string_view password, bool limited, std::string_view guid, int64_t owner_id)
    : parent_id(parent_id),
      name(name),
      tag(tag),
      password(password),
      limited(limited),
      guid(guid),
      owner_id(owner_id) {}

// The password is left out on purpose, so parsing this output does not restore it.
std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out)
        .BeginObject()
        .Number(PARENT_ID, parent_id)
        .Text(NAME, name)
        .Text(TAG, tag)
        .Bit(LIMITED, limited)
        .Text(GUID, guid)
        .Number(OWNER_ID, owner_id)
        .EndObject();
    return out;
}

// Members are assigned one by one, with no rollback. If "limited" has a wrong type, the exception
// leaves parent_id, name, tag and password already changed, so drop the object after a throw.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("create_group", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, PARENT_ID, parent_id);
        Proto::Read(o, NAME, name);
        Proto::Read(o, TAG, tag);
        Proto::Read(o, PASSWORD, password);
        Proto::Read(o, LIMITED, limited);
        Proto::Read(o, GUID, guid);
        Proto::Read(o, OWNER_ID, owner_id);
    });
}

}  // namespace API::CREATE_GROUP

namespace API::EDIT_GROUP {

Command::Command(int64_t id, int64_t parent_id, std::string_view name, std::string_view tag,
                 std::string_view password, bool limited, std::string_view guid, int64_t owner_id)
    : id(id),
      parent_id(parent_id),
      name(name),
      tag(tag),
      password(password),
      limited(limited),
      guid(guid),
      owner_id(owner_id) {}

std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out)
        .BeginObject()
        .Number(ID, id)
        .Number(PARENT_ID, parent_id)
        .Text(NAME, name)
        .Text(TAG, tag)
        .Bit(LIMITED, limited)
        .Text(GUID, guid)
        .Number(OWNER_ID, owner_id)
        .EndObject();
    return out;
}

// True does not mean that a group was named: the body [] is valid JSON, reads nothing and leaves a
// fresh command's id at -1.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("edit_group", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, ID, id);
        Proto::Read(o, PARENT_ID, parent_id);
        Proto::Read(o, NAME, name);
        Proto::Read(o, TAG, tag);
        Proto::Read(o, PASSWORD, password);
        Proto::Read(o, LIMITED, limited);
        Proto::Read(o, GUID, guid);
        Proto::Read(o, OWNER_ID, owner_id);
    });
}

}  // namespace API::EDIT_GROUP

namespace API::DELETE_GROUP {

std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out).BeginObject().Number(ID, id).EndObject();
    return out;
}

// As with the edit command, a valid body that is not an object returns true with id untouched, so
// check id before deleting.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("delete_group", body,
                           [this](const Proto::JsonObject& o) { Proto::Read(o, ID, id); });
}

}  // namespace API::DELETE_GROUP
