/*
 * Spells out the JSON keys as compile-time string views, so the serializing and the parsing side
 * of a record name a field through the same constant. Member::SerializeTo and Member::Parse, for
 * example, both go through AVATAR, and changing its text here changes both directions at once,
 * along with what peers see on the wire. Being inline constexpr, the constants can be included
 * from many .cpp files without duplicate definitions. The order of declaration has no effect on
 * the order of keys in the output, which the serializers decide.
 */
#pragma once

#include <string_view>

// JSON keys of the value records (Group, Member, Blob, Conference, Message). Keys of command
// records live in their command's namespace. Keys are plain lower-case words, so writers
// append them without escaping.
namespace Proto {

// Member::Parse demands this key, while Message is identified by GUID instead.
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view PARENT_ID = "parent_id";
inline constexpr std::string_view TAG = "tag";
// Same wire text as NAME, but a separate constant: editing one leaves records that use the other
// unchanged. Member reads and writes through this one.
inline constexpr std::string_view NAME_ = "name";  // group, member, conference
inline constexpr std::string_view NAME = "name";   // blob
inline constexpr std::string_view OWNER_ID = "owner_id";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view GRANTS = "grants";
inline constexpr std::string_view LEVEL = "level";
inline constexpr std::string_view DELETED = "deleted";

// Shared by Member and Message, whose numbers come from different enums: 1 is a user in
// MemberType, 14 a reaction in MessageType.
inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view STATE = "state";
inline constexpr std::string_view LAST_SEEN = "last_seen";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view NUMBER = "number";
inline constexpr std::string_view POSITION = "position";
inline constexpr std::string_view PHONE = "phone";
inline constexpr std::string_view EMAIL = "email";
inline constexpr std::string_view BIO = "bio";
inline constexpr std::string_view BIRTH_DATE = "birth_date";
inline constexpr std::string_view GENDER = "gender";
inline constexpr std::string_view DIGITAL_FOOTPRINT = "digital_footprint";
inline constexpr std::string_view GROUPS = "groups";
inline constexpr std::string_view ICON = "icon";
// Absent and empty differ for this key: Member::Parse sets avatar_set even when the value is "",
// and leaves the flag alone when the key is missing.
inline constexpr std::string_view AVATAR = "avatar";
inline constexpr std::string_view AVATAR_HASH = "avatar_hash";
inline constexpr std::string_view MAX_INPUT_BITRATE = "max_input_bitrate";
inline constexpr std::string_view ORDER = "order";
inline constexpr std::string_view HAS_CAMERA = "has_camera";
inline constexpr std::string_view HAS_MICROPHONE = "has_microphone";
inline constexpr std::string_view HAS_DEMONSTRATION = "has_demonstration";

inline constexpr std::string_view GUID = "guid";
inline constexpr std::string_view STATUS = "status";
inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view DATA = "data";
inline constexpr std::string_view DESCRIPTION = "description";

// Not interchangeable with DESCRIPTION: "descr" and "description" are different keys on the wire.
inline constexpr std::string_view DESCR = "descr";
inline constexpr std::string_view FOUNDER = "founder";
inline constexpr std::string_view FOUNDER_ID = "founder_id";
inline constexpr std::string_view DURATION = "duration";
inline constexpr std::string_view SCHEDULE_TIME = "schedule_time";
inline constexpr std::string_view SCHEDULE_WEEK_DAYS = "schedule_week_days";
inline constexpr std::string_view SCHEDULE_DURATION = "schedule_duration";
inline constexpr std::string_view SCHEDULE_SOON_TIME = "schedule_soon_time";
inline constexpr std::string_view SCHEDULE_CLEAR = "schedule_clear";
inline constexpr std::string_view PARTICIPANTS_COUNT = "participants_count";
inline constexpr std::string_view MEMBERS = "members";
inline constexpr std::string_view CONNECT_MEMBERS = "connect_members";
inline constexpr std::string_view TEMP = "temp";

inline constexpr std::string_view DT = "dt";
inline constexpr std::string_view AUTHOR_ID = "author_id";
inline constexpr std::string_view AUTHOR_NAME = "author_name";
inline constexpr std::string_view SENDER_ID = "sender_id";
inline constexpr std::string_view SENDER_NAME = "sender_name";
inline constexpr std::string_view SUBSCRIBER_ID = "subscriber_id";
inline constexpr std::string_view SUBSCRIBER_NAME = "subscriber_name";
inline constexpr std::string_view CONFERENCE_TAG = "conference_tag";
inline constexpr std::string_view CONFERENCE_NAME = "conference_name";
inline constexpr std::string_view TEXT = "text";
// Message writes this one after CALL_RESULT, the reverse of the order here.
inline constexpr std::string_view CALL_DURATION = "call_duration";
inline constexpr std::string_view CALL_RESULT = "call_result";
inline constexpr std::string_view PREVIEW = "preview";
inline constexpr std::string_view URL = "url";

// Message payloads (reactions, transcripts): the member looked up and the tags it may hold.
inline constexpr std::string_view PAYLOAD_TYPE = "type";
inline constexpr std::string_view TRANSCRIPT_PAYLOAD_TYPE = "transcript";
// A value of PAYLOAD_TYPE, not a key. The whole string is compared, suffix included, so
// "mv.reaction.v2" would not count as a reaction.
inline constexpr std::string_view REACTION_PAYLOAD_TYPE = "mv.reaction.v1";
inline constexpr std::string_view CONFERENCE_REACTION_PAYLOAD_TYPE = "mv.conference.reaction.v1";

}  // namespace Proto
