/*
 * Writes and reads the registration and profile change record as one JSON frame. The eight profile
 * texts run through a table that ties each key to its text and its presence flag, so both
 * directions walk the same list; the remaining fields are handled directly, before and after it.
 */
#include "proto/CmdUserUpdateRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::USER_UPDATE_REQUEST {

// Sets no presence flag, so an empty avatar passed here is left out of the frame; set has_avatar
// to send "" and clear the stored one.
Command::Command(Action action, int64_t id, std::string_view name, std::string_view avatar,
                 std::string_view login, std::string_view password)
    : action(action), id(id), name(name), avatar(avatar), login(login), password(password) {}

namespace {

// The profile texts with their presence flags, in wire order.
struct ProfileField {
    std::string_view key;
    std::string Command::*text;
    bool Command::*given;
};

// A new profile text needs a row here, or neither direction carries it.
constexpr ProfileField kProfileFields[] = {
    {AVATAR, &Command::avatar, &Command::has_avatar},
    {POSITION, &Command::position, &Command::has_position},
    {PHONE, &Command::phone, &Command::has_phone},
    {EMAIL, &Command::email, &Command::has_email},
    {BIO, &Command::bio, &Command::has_bio},
    {BIRTH_DATE, &Command::birth_date, &Command::has_birth_date},
    {GENDER, &Command::gender, &Command::has_gender},
    {DIGITAL_FOOTPRINT, &Command::digital_footprint, &Command::has_digital_footprint},
};

}  // namespace

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ACTION, action).OptNumber(ID, id).OptText(NAME_, name);
        for (const ProfileField& f : kProfileFields) {
            // A text set without its flag is still written.
            if (this->*f.given || !(this->*f.text).empty()) w.Text(f.key, this->*f.text);
        }
        w.OptText(LOGIN, login).OptText(PASSWORD, password).OptText(CURRENT_PASSWORD, current_password);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    ReadAt<uint32_t>(body, ACTION, action);
    const JsonObject& o = ToObjectForAt(body);
    Read(o, ID, id);
    Read(o, NAME_, name);
    for (const ProfileField& f : kProfileFields) {
        // Flags are only raised here, never lowered, so parse into a fresh record.
        if (Read(o, f.key, this->*f.text)) this->*f.given = true;
    }
    Read(o, LOGIN, login);
    Read(o, PASSWORD, password);
    Read(o, CURRENT_PASSWORD, current_password);
    return true;
}

}  // namespace Proto::USER_UPDATE_REQUEST
