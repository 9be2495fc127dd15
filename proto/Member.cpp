/*
 * Builds Member values and carries them to and from JSON. SerializeTo appends one object to the
 * caller's string, and Parse looks the same keys up in an already parsed object, overwriting
 * fields whose key is present. The two have to stay in step: a new field needs a line in each, and
 * a key in proto/Keys.h. The avatar takes its own path through avatar_set, because an empty avatar
 * can be a message in itself.
 */
#include "proto/Member.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Keys.h"

namespace Proto {

Member::Member(int64_t id) : id(id) {}

Member::Member(int64_t id, std::string_view name) : id(id), name(name) {}

// Makes a short notice: type keeps its default User, so the JSON holds "type" beside the id even
// though no type is passed.
Member::Member(int64_t id, bool deleted) : id(id), deleted(deleted) {}

Member::Member(int64_t id, MemberState state) : id(id), state(state) {}

Member::Member(int64_t id, MemberState state, std::string_view login, std::string_view name,
               std::string_view number, const std::vector<Group>& groups)
    : id(id), state(state), login(login), name(name), number(number), groups(groups) {}

Member::Member(int64_t id, MemberState state, std::string_view login, std::string_view name,
               std::string_view number, const std::vector<Group>& groups, uint32_t grants)
    : Member(id, state, login, name, number, groups) {
    // Assigned in the body because a delegating constructor may not initialize members of its own.
    this->grants = grants;
}

// Leaves last_seen, avatar_hash and the profile texts from position to digital_footprint at their
// defaults, so a caller that needs them sets them afterwards.
Member::Member(int64_t id, MemberType type, MemberState state, std::string_view login,
               std::string_view name, std::string_view number, const std::vector<Group>& groups,
               std::string_view icon, std::string_view avatar, uint32_t max_input_bitrate,
               uint32_t order, bool has_camera, bool has_microphone, bool has_demonstration,
               uint32_t grants, bool deleted)
    : id(id),
      type(type),
      state(state),
      login(login),
      name(name),
      number(number),
      icon(icon),
      avatar(avatar),
      avatar_set(!avatar.empty()),
      groups(groups),
      max_input_bitrate(max_input_bitrate),
      order(order),
      has_camera(has_camera),
      has_microphone(has_microphone),
      has_demonstration(has_demonstration),
      grants(grants),
      deleted(deleted) {}

void Member::SerializeTo(std::string& out) const {
    JsonWriter w(out);
    // The writer is a named object because the chain is interrupted twice, for last_seen and
    // avatar, whose conditions the Opt calls do not express.
    w.BeginObject().Number(ID, id).OptNumber(TYPE, type).OptNumber(STATE, state);
    if (last_seen > 0) w.Number(LAST_SEEN, last_seen);
    w.OptText(LOGIN, login)
        .OptText(NAME_, name)
        .OptText(NUMBER, number)
        .OptText(POSITION, position)
        .OptText(PHONE, phone)
        .OptText(EMAIL, email)
        .OptText(BIO, bio)
        .OptText(BIRTH_DATE, birth_date)
        .OptText(GENDER, gender)
        .OptText(DIGITAL_FOOTPRINT, digital_footprint)
        .OptRecords(GROUPS, groups)
        .OptText(ICON, icon);
    // The second test covers code that assigns avatar directly without touching the flag. With the
    // flag set and no avatar, the output holds "avatar":"" instead of dropping the key.
    if (avatar_set || !avatar.empty()) w.Text(AVATAR, avatar);
    w.OptText(AVATAR_HASH, avatar_hash)
        .OptNumber(MAX_INPUT_BITRATE, max_input_bitrate)
        .OptNumber(ORDER, order)
        .OptFlag(HAS_CAMERA, has_camera)
        .OptFlag(HAS_MICROPHONE, has_microphone)
        .OptFlag(HAS_DEMONSTRATION, has_demonstration)
        .OptNumber(GRANTS, grants)
        .OptFlag(DELETED, deleted)
        .EndObject();
}

std::string Member::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

bool Member::Parse(const JsonObject& o) {
    // Comes first, so a missing id throws before another field has changed. A throw further down
    // leaves the fields read so far in place.
    ReadRequired(o, ID, id);
    Read<uint32_t>(o, TYPE, type);
    Read<uint32_t>(o, STATE, state);
    Read(o, LAST_SEEN, last_seen);
    Read(o, LOGIN, login);
    Read(o, NAME_, name);
    Read(o, NUMBER, number);
    Read(o, POSITION, position);
    Read(o, PHONE, phone);
    Read(o, EMAIL, email);
    Read(o, BIO, bio);
    Read(o, BIRTH_DATE, birth_date);
    Read(o, GENDER, gender);
    Read(o, DIGITAL_FOOTPRINT, digital_footprint);
    // Appends, unlike the text fields: parsing twice into one Member with two groups each time
    // leaves four.
    ReadRecords(o, GROUPS, groups);
    Read(o, ICON, icon);
    // The flag is only ever raised here, so a record that already had it keeps it when the key is
    // absent.
    if (Read(o, AVATAR, avatar)) avatar_set = true;
    Read(o, AVATAR_HASH, avatar_hash);
    Read(o, MAX_INPUT_BITRATE, max_input_bitrate);
    Read(o, ORDER, order);
    Read(o, HAS_CAMERA, has_camera);
    Read(o, HAS_MICROPHONE, has_microphone);
    Read(o, HAS_DEMONSTRATION, has_demonstration);
    Read(o, GRANTS, grants);
    Read(o, DELETED, deleted);
    return true;
}

}  // namespace Proto
