#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The bound of every text field of the user, group and conference records, in one place that
// every path writing one calls: client commands, administration routes, partner routes. Each
// path answers a refusal in its own way (the administration API 400 with the text, a client
// command its refusal code). Pure functions of their arguments and the settings; any thread.
namespace Processor::FieldRules {

// Why a text cannot be stored: longer than MaxNameBytes (names), MaxTagBytes (logins and tags)
// or MaxProfileFieldBytes (free profile texts) of section System, or holding a NUL byte. `what`
// starts the text ("User name is too long (at most 256 bytes)", "User login holds a NUL
// byte"). Empty when it can be stored.
std::string NameRefusal(std::string_view what, std::string_view name);
std::string TagRefusal(std::string_view what, std::string_view tag);
std::string ProfileFieldRefusal(std::string_view what, std::string_view text);

// A name that a path must store whatever it is given (a single sign-on principal's short name):
// cut at its first NUL byte, then to MaxNameBytes, never inside a UTF-8 sequence.
std::string FitName(std::string_view name);

// Why an avatar cannot be stored: longer than MaxAvatarBytes of section Directory ("Avatar too
// large (at most 524288 bytes)"). Empty when it can be stored.
std::string AvatarRefusal(std::string_view avatar);

// The texts of a user record that one request writes; an absent one is not written. The
// avatar is bounded apart (MaxAvatarBytes of section Directory).
struct UserTexts {
    std::optional<std::string_view> name;
    std::optional<std::string_view> login;
    std::optional<std::string_view> position;
    std::optional<std::string_view> phone;
    std::optional<std::string_view> email;
    std::optional<std::string_view> bio;
    std::optional<std::string_view> birth_date;
    std::optional<std::string_view> gender;
    std::optional<std::string_view> digital_footprint;
    std::optional<std::string_view> guid;  // an outside system's id for the user, as a tag
};

// The first refusal of the given fields, in the order above, then the whole record's: the
// given texts together at most MaxUserRecordBytes ("User record is too long (at most 4096
// bytes)"). Empty when the request can be stored.
std::string UserRefusal(const UserTexts& user);

// The numbers a user may hold: 1 to kMaxUserNumber, as the directory keeps them (32 bits).
inline constexpr int64_t kMaxUserNumber = 2147483647;

// Why a user number that a request gives cannot be stored: any number outside 1 to
// kMaxUserNumber except 0 and -1, which give none (a new user gets the next free number, an
// edited one keeps his) - "User number is out of range (1 to 2147483647)". A number is
// refused whole, never stored by its low bits. Empty when it can be stored or gives none.
std::string NumberRefusal(int64_t number);

// A group's name ("Group name"), tag ("Group tag") and outside id ("Group guid", as a tag); an
// empty text is not checked here.
std::string GroupRefusal(std::string_view name, std::string_view tag, std::string_view guid = {});

// A conference's tag ("Conference tag"), name ("Conference name"), description ("Conference
// description", a free text of at most MaxProfileFieldBytes) and avatar (AvatarRefusal), in that
// order. Every conference list carries the description to each session, so it is bounded as a
// profile text is; rows stored before the bound still load and list, only a save is checked.
std::string ConferenceRefusal(std::string_view name, std::string_view tag,
                              std::string_view description, std::string_view avatar);

// What a partner room keeps beside its conference (whose title and description the conference
// save checks): the teacher's and the student's display names as names, its start and end
// texts as tags. An absent one is not checked.
struct RoomTexts {
    std::optional<std::string_view> teacher_name;
    std::optional<std::string_view> student_name;
    std::optional<std::string_view> starts_at;
    std::optional<std::string_view> ends_at;
};

// The first refusal in the order above ("Teacher display_name is too long (at most 256
// bytes)", "Room ends_at holds a NUL byte"); empty when the room can be stored.
std::string RoomRefusal(const RoomTexts& room);

}  // namespace Processor::FieldRules
