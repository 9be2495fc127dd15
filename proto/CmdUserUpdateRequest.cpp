#include "proto/CmdUserUpdateRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::USER_UPDATE_REQUEST {

Command::Command(Action action, int64_t id, std::string_view name, std::string_view avatar,
                 std::string_view login, std::string_view password)
    : action(action), id(id), name(name), avatar(avatar), login(login), password(password) {}

namespace {

void Profile(JsonWriter& w, std::string_view key, const std::string& text, bool given) {
    if (given || !text.empty()) w.Text(key, text);
}

void ReadProfile(const JsonObject& o, std::string_view key, std::string& text, bool& given) {
    if (Read(o, key, text)) given = true;
}

}  // namespace

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME).Number(ACTION, action).OptNumber(ID, id).OptText(NAME_, name);
    Profile(w, AVATAR, avatar, has_avatar);
    Profile(w, POSITION, position, has_position);
    Profile(w, PHONE, phone, has_phone);
    Profile(w, EMAIL, email, has_email);
    Profile(w, BIO, bio, has_bio);
    Profile(w, BIRTH_DATE, birth_date, has_birth_date);
    Profile(w, GENDER, gender, has_gender);
    Profile(w, DIGITAL_FOOTPRINT, digital_footprint, has_digital_footprint);
    w.OptText(LOGIN, login).OptText(PASSWORD, password).EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    ReadAt<uint32_t>(body, ACTION, action);
    const JsonObject& o = ToObjectForAt(body);
    Read(o, ID, id);
    Read(o, NAME_, name);
    ReadProfile(o, AVATAR, avatar, has_avatar);
    ReadProfile(o, POSITION, position, has_position);
    ReadProfile(o, PHONE, phone, has_phone);
    ReadProfile(o, EMAIL, email, has_email);
    ReadProfile(o, BIO, bio, has_bio);
    ReadProfile(o, BIRTH_DATE, birth_date, has_birth_date);
    ReadProfile(o, GENDER, gender, has_gender);
    ReadProfile(o, DIGITAL_FOOTPRINT, digital_footprint, has_digital_footprint);
    Read(o, LOGIN, login);
    Read(o, PASSWORD, password);
    return true;
}

}  // namespace Proto::USER_UPDATE_REQUEST
