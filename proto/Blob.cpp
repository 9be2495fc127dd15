/*
 * Turns a blob into a JSON object and back, with the same key constants on both sides.
 */
#include "proto/Blob.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Keys.h"

namespace Proto {

Blob::Blob(int64_t id, int64_t owner_id, std::string_view guid, BlobType type, BlobStatus status,
           BlobAction action, std::string_view data, std::string_view name,
           std::string_view description, bool deleted)
    : id(id),
      owner_id(owner_id),
      guid(guid),
      type(type),
      status(status),
      action(action),
      data(data),
      name(name),
      description(description),
      deleted(deleted) {}

void Blob::SerializeTo(std::string& out) const {
    // The id is written even when 0, because Parse requires it. An owner_id of 0 is written too;
    // only -1 leaves that key out.
    JsonWriter(out)
        .BeginObject()
        .Number(ID, id)
        .OptNumber(OWNER_ID, owner_id, -1)
        .OptText(GUID, guid)
        .OptNumber(TYPE, type)
        .OptNumber(STATUS, status)
        .OptNumber(ACTION, action)
        .OptText(DATA, data)
        .OptText(NAME, name)
        .OptText(DESCRIPTION, description)
        .OptFlag(DELETED, deleted)
        .EndObject();
}

std::string Blob::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

bool Blob::Parse(const JsonObject& o) {
    ReadRequired(o, ID, id);
    // From here on an absent key leaves the member as it was, so parsing into a used Blob keeps
    // its old values for missing keys. Start from a fresh one when defaults are wanted.
    Read(o, OWNER_ID, owner_id);
    Read(o, GUID, guid);
    Read(o, TYPE, type);
    Read(o, STATUS, status);
    Read(o, ACTION, action);
    Read(o, DATA, data);
    Read(o, NAME, name);
    Read(o, DESCRIPTION, description);
    Read(o, DELETED, deleted);
    return true;
}

}  // namespace Proto
