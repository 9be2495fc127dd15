/*
 * Decides whether texts and numbers may be stored, answering with a reason to refuse or an empty
 * string to accept. Single-field checks read their limit from the settings on each call and share
 * one length and NUL test. Record checks run these in a fixed order and stop at the first refusal,
 * so a caller sees one reason even when several fields are wrong. FitName is the exception: it
 * shortens its input instead of refusing it.
 */
#include "processor/registry/FieldRules.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "common/Settings.h"

namespace Processor::FieldRules {

namespace {

// A zero or negative setting falls back to the built-in default. Without that, zero would refuse
// every non-empty text, and a negative value cast to size_t would become a huge limit.
size_t Bound(const Common::IntSetting& limit) {
    const int value = Common::Read(limit);
    return static_cast<size_t>(value > 0 ? value : limit.def);
}

std::string TooLong(std::string_view what, size_t most) {
    return std::string(what) + " is too long (at most " + std::to_string(most) + " bytes)";
}

std::string TextRefusal(std::string_view what, std::string_view text,
                        const Common::IntSetting& limit) {
    // Sizes are in bytes, not characters, and a text of exactly the limit passes. Length is tested
    // first, so an overlong text that also holds a NUL is reported as too long.
    if (const size_t most = Bound(limit); text.size() > most) return TooLong(what, most);
    if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
    return {};
}

// One optional text of a record and the rule it is held to.
struct Field {
    const char* what;
    // A reference to the caller's optional, not a copy: a Field must not outlive the record it was
    // built from.
    const std::optional<std::string_view>& text;
    std::string (*check)(std::string_view what, std::string_view text);
};

// The first refusal among the given fields, in order; adds the given texts' sizes to `total`.
std::string FirstRefusal(std::initializer_list<Field> fields, size_t& total) {
    for (const Field& f : fields) {
        // Absent differs from empty: an absent text is skipped, while an empty one is checked and
        // adds 0 to the total.
        if (!f.text) continue;
        // On a refusal the total covers only the fields before this one, so it is meaningful only
        // when the result is empty.
        if (std::string why = f.check(f.what, *f.text); !why.empty()) return why;
        total += f.text->size();
    }
    return {};
}

}  // namespace

std::string NameRefusal(std::string_view what, std::string_view name) {
    return TextRefusal(what, name, Common::Settings::kMaxNameBytes);
}

std::string TagRefusal(std::string_view what, std::string_view tag) {
    return TextRefusal(what, tag, Common::Settings::kMaxTagBytes);
}

std::string ProfileFieldRefusal(std::string_view what, std::string_view text) {
    return TextRefusal(what, text, Common::Settings::kMaxProfileFieldBytes);
}

std::string FitName(std::string_view name) {
    // With no NUL, find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('\0'));
    // With a limit of 256 and a two-byte character at bytes 255 and 256, name[256] is a
    // continuation byte, so end steps back to 255 and the whole character is dropped. If name[256]
    // starts a character, the cut stays at 256.
    size_t end = std::min(name.size(), Bound(Common::Settings::kMaxNameBytes));
    // Back over continuation bytes to the start of the sequence that would be cut.
    if (end < name.size()) {
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    }
    return std::string(name.substr(0, end));
}

std::string AvatarRefusal(std::string_view avatar) {
    // Only the size is tested here; NUL bytes are accepted, unlike in the text fields.
    const size_t most = Bound(Common::Settings::kDirectoryMaxAvatarBytes);
    if (avatar.size() <= most) return {};
    return "Avatar too large (at most " + std::to_string(most) + " bytes)";
}

std::string UserRefusal(const UserTexts& user) {
    size_t total = 0;
    std::string why = FirstRefusal(
        {
            {"User name", user.name, &NameRefusal},
            {"User login", user.login, &TagRefusal},
            {"User position", user.position, &ProfileFieldRefusal},
            {"User phone", user.phone, &ProfileFieldRefusal},
            {"User e-mail", user.email, &ProfileFieldRefusal},
            {"User bio", user.bio, &ProfileFieldRefusal},
            {"User birth date", user.birth_date, &ProfileFieldRefusal},
            {"User gender", user.gender, &ProfileFieldRefusal},
            {"User digital footprint", user.digital_footprint, &ProfileFieldRefusal},
            {"User guid", user.guid, &TagRefusal},
        },
        total);
    // Must come before the total is judged, since a refusal leaves the sum incomplete.
    if (!why.empty()) return why;
    // Every session that may see the user is sent the record: together the texts stay far
    // below what a reader's queue takes.
    if (const size_t most = Bound(Common::Settings::kMaxUserRecordBytes); total > most) {
        return TooLong("User record", most);
    }
    return {};
}

std::string NumberRefusal(int64_t number) {
    // The range is tested on the full 64 bits: 2147483648 is refused here, whereas narrowed to 32
    // bits it would turn negative. The lower bound of -1 lets through both values that mean no
    // number.
    if (number >= -1 && number <= kMaxUserNumber) return {};
    return "User number is out of range (1 to " + std::to_string(kMaxUserNumber) + ")";
}

std::string GroupRefusal(std::string_view name, std::string_view tag, std::string_view guid) {
    // Each why lives only within its if, and the last check's result is returned directly, whether
    // empty or not.
    if (std::string why = NameRefusal("Group name", name); !why.empty()) return why;
    if (std::string why = TagRefusal("Group tag", tag); !why.empty()) return why;
    return TagRefusal("Group guid", guid);
}

std::string ConferenceRefusal(std::string_view name, std::string_view tag,
                              std::string_view description, std::string_view avatar) {
    if (std::string why = TagRefusal("Conference tag", tag); !why.empty()) return why;
    if (std::string why = NameRefusal("Conference name", name); !why.empty()) return why;
    if (std::string why = ProfileFieldRefusal("Conference description", description); !why.empty())
        return why;
    // Reached only when all three texts pass, so an avatar refusal implies that they were
    // acceptable.
    return AvatarRefusal(avatar);
}

std::string RoomRefusal(const RoomTexts& room) {
    // FirstRefusal needs somewhere to add sizes, but a room has no joint limit, so the sum is not
    // read.
    size_t total = 0;
    return FirstRefusal(
        {
            {"Teacher display_name", room.teacher_name, &NameRefusal},
            {"Student display_name", room.student_name, &NameRefusal},
            {"Room starts_at", room.starts_at, &TagRefusal},
            {"Room ends_at", room.ends_at, &TagRefusal},
        },
        total);
}

}  // namespace Processor::FieldRules
