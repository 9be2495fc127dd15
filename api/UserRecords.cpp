/*
 * Converts the user commands between their members and flat JSON objects. Each Serialize writes
 * into a fresh string, and each Parse goes through ParseObjectBody, which logs syntax errors under
 * the given record name and runs the lambda only for a JSON object. Key names come from constants
 * shared by both directions, so a renamed key stays consistent. Passwords travel one way: they are
 * read where a command has one but not written.
 */
#include "api/UserRecords.h"

#include "api/BodyReader.h"
#include "proto/JsonWriter.h"

namespace API::CREATE_USER {

Command::Command(int64_t group_id, std::string_view name, std::string_view login,
                 std::string_view password, uint32_t number, uint64_t time_limit,
                 bool allow_create_conference, bool use_only_tcp, bool use_consolidator,
                 std::string_view guid)
    : group_id(group_id),
      name(name),
      login(login),
      password(password),
      number(number),
      time_limit(time_limit),
      allow_create_conference(allow_create_conference),
      use_only_tcp(use_only_tcp),
      use_consolidator(use_consolidator),
      guid(guid) {}

// Written without the password, so the text is not a full copy of the command: parsing it into a
// new object leaves the password at its default.
std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out)
        .BeginObject()
        .Number(GROUP_ID, group_id)
        .Text(NAME, name)
        .Text(LOGIN, login)
        .Number(NUMBER, number)
        .Number(TIME_LIMIT, time_limit)
        .Bit(ALLOW_CREATE_CONFERENCE, allow_create_conference)
        .Bit(USE_ONLY_TCP, use_only_tcp)
        .Bit(USE_CONSOLIDATOR, use_consolidator)
        .Text(GUID, guid)
        .EndObject();
    return out;
}

// Returns false only for a syntax error. A wrongly typed value throws out of the lambda instead,
// and the members read before it keep their new values; a bad "number", for example, comes after
// group_id, name, login and password were set.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("create_user", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, GROUP_ID, group_id);
        Proto::Read(o, NAME, name);
        Proto::Read(o, LOGIN, login);
        Proto::Read(o, PASSWORD, password);
        Proto::Read(o, NUMBER, number);
        Proto::Read(o, TIME_LIMIT, time_limit);
        Proto::Read(o, ALLOW_CREATE_CONFERENCE, allow_create_conference);
        Proto::Read(o, USE_ONLY_TCP, use_only_tcp);
        Proto::Read(o, USE_CONSOLIDATOR, use_consolidator);
        Proto::Read(o, GUID, guid);
    });
}

}  // namespace API::CREATE_USER

namespace API::EDIT_USER {

Command::Command(int64_t id, std::string_view name, std::string_view login,
                 std::string_view password, uint32_t number,
                 const std::vector<Proto::Group>& groups, uint64_t time_limit,
                 bool allow_create_conference, bool use_only_tcp, bool use_consolidator,
                 std::string_view guid)
    : id(id),
      name(name),
      login(login),
      password(password),
      number(number),
      groups(groups),
      time_limit(time_limit),
      allow_create_conference(allow_create_conference),
      use_only_tcp(use_only_tcp),
      use_consolidator(use_consolidator),
      guid(guid) {}

// groups goes through an Opt call and may be missing from the output, while the other members here
// are written even at their defaults. The password is omitted here too.
std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out)
        .BeginObject()
        .Number(ID, id)
        .Text(NAME, name)
        .Text(LOGIN, login)
        .Number(NUMBER, number)
        .OptRecords(GROUPS, groups)
        .Number(TIME_LIMIT, time_limit)
        .Bit(ALLOW_CREATE_CONFERENCE, allow_create_conference)
        .Bit(USE_ONLY_TCP, use_only_tcp)
        .Bit(USE_CONSOLIDATOR, use_consolidator)
        .Text(GUID, guid)
        .EndObject();
    return out;
}

bool Command::Parse(std::string_view body) {
    return ParseObjectBody("edit_user", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, ID, id);
        Proto::Read(o, NAME, name);
        Proto::Read(o, LOGIN, login);
        Proto::Read(o, PASSWORD, password);
        Proto::Read(o, NUMBER, number);
        // Find gives null when the key is absent, and groups then keeps what it held. Parse into a
        // fresh command so that groups from an earlier use do not remain.
        if (const nlohmann::json* list = Proto::Find(o, GROUPS)) {
            Proto::AppendRecords(*list, groups);
        }
        Proto::Read(o, TIME_LIMIT, time_limit);
        Proto::Read(o, ALLOW_CREATE_CONFERENCE, allow_create_conference);
        Proto::Read(o, USE_ONLY_TCP, use_only_tcp);
        Proto::Read(o, USE_CONSOLIDATOR, use_consolidator);
        Proto::Read(o, GUID, guid);
    });
}

}  // namespace API::EDIT_USER

namespace API::DELETE_USER {

std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out).BeginObject().Text(LOGIN, login).EndObject();
    return out;
}

// The user is identified by login, not by a numeric id as in the edit command. A body such as []
// returns true without setting login, so the caller has to check for an empty one.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("delete_user", body,
                           [this](const Proto::JsonObject& o) { Proto::Read(o, LOGIN, login); });
}

}  // namespace API::DELETE_USER

namespace API::REDIRECT_USER {

std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out).BeginObject().Text(LOGIN, login).Text(URL, url).EndObject();
    return out;
}

// The url is taken over as text, with no check of its form here; a caller that needs a certain
// scheme or host must test it.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("redirect_user", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, LOGIN, login);
        Proto::Read(o, URL, url);
    });
}

}  // namespace API::REDIRECT_USER

namespace API::REGISTER_USER {

// The captcha answer is written but the password is not, so a parsed registration cannot be passed
// on in full through this text.
std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter(out)
        .BeginObject()
        .Text(NAME, name)
        .Text(LOGIN, login)
        .Text(CAPTCHA, captcha)
        .EndObject();
    return out;
}

// The captcha is only read here, not verified. True means no more than that the body was valid
// JSON, so the caller still has to check the answer and any empty members.
bool Command::Parse(std::string_view body) {
    return ParseObjectBody("register_user", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, NAME, name);
        Proto::Read(o, LOGIN, login);
        Proto::Read(o, PASSWORD, password);
        Proto::Read(o, CAPTCHA, captcha);
    });
}

}  // namespace API::REGISTER_USER
