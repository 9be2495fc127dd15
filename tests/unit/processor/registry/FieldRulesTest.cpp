#include "processor/registry/FieldRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/Config.h"

namespace Processor::FieldRules {
namespace {

using namespace std::string_literals;

// Every text field of the user, group and conference records with its bound at the defaults:
// the longest text taken, one byte more refused, a NUL refused, each with its own text.
TEST(FieldRules, EveryFieldOneBoundOneRefusal) {
    using Set = void (*)(UserTexts&, std::string_view);
    struct Case {
        const char* what;
        size_t most;
        Set set;
    };
    const Case kUserFields[] = {
        {"User name", 256, [](UserTexts& u, std::string_view t) { u.name = t; }},
        {"User login", 128, [](UserTexts& u, std::string_view t) { u.login = t; }},
        {"User position", 1024, [](UserTexts& u, std::string_view t) { u.position = t; }},
        {"User phone", 1024, [](UserTexts& u, std::string_view t) { u.phone = t; }},
        {"User e-mail", 1024, [](UserTexts& u, std::string_view t) { u.email = t; }},
        {"User bio", 1024, [](UserTexts& u, std::string_view t) { u.bio = t; }},
        {"User birth date", 1024, [](UserTexts& u, std::string_view t) { u.birth_date = t; }},
        {"User gender", 1024, [](UserTexts& u, std::string_view t) { u.gender = t; }},
        {"User digital footprint", 1024,
         [](UserTexts& u, std::string_view t) { u.digital_footprint = t; }},
        {"User guid", 128, [](UserTexts& u, std::string_view t) { u.guid = t; }},
    };
    for (const Case& c : kUserFields) {
        SCOPED_TRACE(c.what);
        const std::string longest(c.most, 'a');
        const std::string over(c.most + 1, 'a');
        const std::string nul = "a\0b"s;
        UserTexts u;
        c.set(u, longest);
        EXPECT_EQ(UserRefusal(u), "");
        c.set(u, over);
        EXPECT_EQ(UserRefusal(u),
                  std::string(c.what) + " is too long (at most " + std::to_string(c.most) +
                      " bytes)");
        c.set(u, nul);
        EXPECT_EQ(UserRefusal(u), std::string(c.what) + " holds a NUL byte");
    }
    struct PairCase {
        const char* what;
        std::string name, tag;
        std::string (*rule)(std::string_view, std::string_view);
        std::string want;
    };
    const auto group = [](std::string_view name, std::string_view tag) {
        return GroupRefusal(name, tag);
    };
    const auto conference = [](std::string_view name, std::string_view tag) {
        return ConferenceRefusal(name, tag, {}, {});
    };
    const PairCase kPairs[] = {
        {"group at the bounds", std::string(256, 'n'), std::string(128, 't'), group, ""},
        {"group name", std::string(257, 'n'), "t", group,
         "Group name is too long (at most 256 bytes)"},
        {"group name NUL", "a\0b"s, "t", group, "Group name holds a NUL byte"},
        {"group tag", "n", std::string(129, 't'), group,
         "Group tag is too long (at most 128 bytes)"},
        {"group tag NUL", "n", "t\0"s, group, "Group tag holds a NUL byte"},
        {"conference at the bounds", std::string(256, 'n'), std::string(128, 't'),
         conference, ""},
        {"conference name", std::string(257, 'n'), "t", conference,
         "Conference name is too long (at most 256 bytes)"},
        {"conference name NUL", "\0"s, "t", conference, "Conference name holds a NUL byte"},
        {"conference tag", "n", std::string(129, 't'), conference,
         "Conference tag is too long (at most 128 bytes)"},
        {"conference tag NUL", "n", "t\0"s, conference, "Conference tag holds a NUL byte"},
    };
    for (const PairCase& c : kPairs) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rule(c.name, c.tag), c.want);
    }
    // A group's outside id is held as a tag.
    EXPECT_EQ(GroupRefusal("n", "t", std::string(128, 'g')), "");
    EXPECT_EQ(GroupRefusal("n", "t", std::string(129, 'g')),
              "Group guid is too long (at most 128 bytes)");
    EXPECT_EQ(GroupRefusal("n", "t", "g\0"s), "Group guid holds a NUL byte");
}

// A conference's description is a free text, its avatar bounded as a user's; each refused
// only past its own bound, after the tag and the name.
TEST(FieldRules, ConferenceDescriptionAndAvatar) {
    struct Case {
        const char* what;
        std::string name, description, avatar, want;
    };
    const Case kCases[] = {
        {"at the bounds", "n", std::string(1024, 'd'), std::string(524288, 'a'), ""},
        {"description over", "n", std::string(1025, 'd'), "",
         "Conference description is too long (at most 1024 bytes)"},
        {"7 MiB description", "n", std::string(7 << 20, 'd'), "",
         "Conference description is too long (at most 1024 bytes)"},
        {"description NUL", "n", "d\0d"s, "", "Conference description holds a NUL byte"},
        {"avatar over", "n", "", std::string(524289, 'a'),
         "Avatar too large (at most 524288 bytes)"},
        {"name before description", std::string(257, 'n'), std::string(1025, 'd'), "",
         "Conference name is too long (at most 256 bytes)"},
        {"description before avatar", "n", "d\0"s, std::string(524289, 'a'),
         "Conference description holds a NUL byte"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConferenceRefusal(c.name, "t", c.description, c.avatar), c.want);
    }
}

// A partner room's own texts: display names as names, start and end as tags; what a request
// leaves out is not checked.
TEST(FieldRules, PartnerRoomTexts) {
    using Set = void (*)(RoomTexts&, std::string_view);
    struct Case {
        const char* what;
        size_t most;
        Set set;
    };
    const Case kCases[] = {
        {"Teacher display_name", 256, [](RoomTexts& r, std::string_view t) { r.teacher_name = t; }},
        {"Student display_name", 256, [](RoomTexts& r, std::string_view t) { r.student_name = t; }},
        {"Room starts_at", 128, [](RoomTexts& r, std::string_view t) { r.starts_at = t; }},
        {"Room ends_at", 128, [](RoomTexts& r, std::string_view t) { r.ends_at = t; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string longest(c.most, 'a');
        const std::string over(c.most + 1, 'a');
        const std::string withNul = "a\0b"s;  // the record holds views: the texts outlive it
        RoomTexts r;
        c.set(r, longest);
        EXPECT_EQ(RoomRefusal(r), "");
        c.set(r, over);
        EXPECT_EQ(RoomRefusal(r), std::string(c.what) + " is too long (at most " +
                                      std::to_string(c.most) + " bytes)");
        c.set(r, withNul);
        EXPECT_EQ(RoomRefusal(r), std::string(c.what) + " holds a NUL byte");
    }
    EXPECT_EQ(RoomRefusal(RoomTexts{}), "");
}

// The avatar is bounded by size alone (its bytes are the client's own encoding) and does not
// count toward the record.
TEST(FieldRules, Avatar) {
    EXPECT_EQ(AvatarRefusal(std::string(524288, '\0')), "");
    EXPECT_EQ(AvatarRefusal(std::string(524289, 'a')), "Avatar too large (at most 524288 bytes)");
}

// A user number is stored whole or not at all: 0 and -1 give none, and a number the 32-bit
// directory cannot hold is refused rather than cut to its low bits.
TEST(FieldRules, UserNumber) {
    const std::string refused = "User number is out of range (1 to 2147483647)";
    const std::pair<int64_t, bool> kCases[] = {
        {-1, true},         {0, true},           {1, true},
        {2147483647, true}, {2147483648, false}, {4294967301, false},
        {-2, false},        {INT64_MIN, false},  {INT64_MAX, false}};
    for (const auto& [number, stored] : kCases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(NumberRefusal(number), stored ? "" : refused);
    }
}

// A name a path must take whatever it is given is cut to a storable one: at its first NUL, then
// at the bound, never inside a UTF-8 sequence; what is storable already is kept as it is.
TEST(FieldRules, FitName) {
    struct Case {
        const char* what;
        std::string in, want;
    };
    const std::string e = "\xC3\xA9";  // a two-byte sequence
    const Case kCases[] = {
        {"storable", "alice", "alice"},
        {"at the bound", std::string(256, 'a'), std::string(256, 'a')},
        {"over the bound", std::string(300, 'a'), std::string(256, 'a')},
        {"NUL", "ali\0ce"s, "ali"},
        {"NUL first", "\0alice"s, ""},
        {"sequence across the bound", std::string(255, 'a') + e, std::string(255, 'a')},
        {"sequence ending at the bound", std::string(254, 'a') + e + "z",
         std::string(254, 'a') + e},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string fitted = FitName(c.in);
        EXPECT_EQ(fitted, c.want);
        EXPECT_EQ(NameRefusal("User name", fitted), "");
    }
}

// Each field within its bound, yet together past the record's: the record is refused, and the
// texts a request leaves out do not count.
TEST(FieldRules, WholeUserRecord) {
    const std::string field(1024, 'x');
    UserTexts u;
    u.name = "Ann";
    u.position = u.phone = u.email = field;
    EXPECT_EQ(UserRefusal(u), "");
    u.bio = field;  // 4 * 1024 + 3 bytes
    EXPECT_EQ(UserRefusal(u), "User record is too long (at most 4096 bytes)");
    u.name.reset();
    EXPECT_EQ(UserRefusal(u), "");
}

// The bounds are settings: a smaller one is the one every path refuses by.
TEST(FieldRules, BoundsFollowSettings) {
    ::setenv("MV_MAX_PROFILE_FIELD_BYTES", "8", 1);
    ::setenv("MV_MAX_USER_RECORD_BYTES", "12", 1);
    Common::ReloadEnv();
    UserTexts u;
    u.bio = "123456789";
    EXPECT_EQ(UserRefusal(u), "User bio is too long (at most 8 bytes)");
    EXPECT_EQ(ConferenceRefusal("n", "t", "123456789", ""),
              "Conference description is too long (at most 8 bytes)");
    u.bio = "12345678";
    u.phone = "12345";
    EXPECT_EQ(UserRefusal(u), "User record is too long (at most 12 bytes)");
    ::unsetenv("MV_MAX_PROFILE_FIELD_BYTES");
    ::unsetenv("MV_MAX_USER_RECORD_BYTES");
    Common::ReloadEnv();
    EXPECT_EQ(UserRefusal(u), "");
}

}  // namespace
}  // namespace Processor::FieldRules
