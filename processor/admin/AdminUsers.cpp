// The administration panel's users: the listing straight from the main database, and the user
// editor's save and delete through the core's user operations.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/BodyReader.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/GroupGrant.h"
#include "processor/registry/UserList.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

using AdminHelpers::Reply;

using AdminHelpers::Dump;

// The profile texts the editor saves, in the order the core takes them.
constexpr std::string_view kProfileKeys[] = {"avatar", "position",   "phone",  "email",
                                             "bio",    "birth_date", "gender", "digital_footprint"};

// One save request: each member is read only when present, with the type it must have.
struct UserBody {
    // Stays 0 when the body has no id, and 0 makes SaveAdminUser create a user instead of editing
    // one.
    int64_t id = 0;
    // Optional, so that an absent member can be told from an empty text: an edit keeps the stored
    // name or login for the first and refuses the second.
    std::optional<std::string> name, login;
    // Empty stands for "not given": a create is refused then, while an edit hands the empty text
    // on to the core.
    std::string password;
    std::optional<int64_t> number;  // whole, as given: checked against the directory's range
    std::optional<int64_t> time_limit;
    // Wider than the 32-bit grant word, so that -1 can mean "no change" next to every real value.
    // The word with all 32 bits set is 4294967295 here, not -1.
    std::optional<int64_t> grants;
    // Parallel to kProfileKeys: index 0 is the avatar and 1 to 7 are the texts from position to
    // digital_footprint. The positional calls below rely on this order, so a new key must be added
    // to each of them too.
    std::optional<std::string> profile[std::size(kProfileKeys)];
    std::optional<std::vector<Proto::Group>> groups;

    // A member with the wrong type ends the read by an exception rather than a false return, and
    // ReadObject does not catch it.
    void Read(const Proto::JsonObject& o) {
        Proto::Read(o, "id", id);
        // Leaves the field unset when the key is missing, which later means "keep what is stored".
        auto text = [&](std::string_view key, std::optional<std::string>& field) {
            if (const Json* v = Proto::Find(o, key)) field = Proto::ToText(*v);
        };
        text("name", name);
        text("login", login);
        Proto::Read(o, "password", password);
        if (const Json* v = Proto::Find(o, "number")) number = Proto::ToNumber<int64_t>(*v);
        if (const Json* v = Proto::Find(o, "time_limit")) time_limit = Proto::ToNumber<int64_t>(*v);
        if (const Json* v = Proto::Find(o, "grants")) {
            grants = static_cast<int64_t>(Proto::ToNumber<uint32_t>(*v));
        }
        for (size_t i = 0; i < std::size(kProfileKeys); ++i) text(kProfileKeys[i], profile[i]);
        if (const Json* v = Proto::Find(o, "group_ids")) {
            if (!v->is_array()) Proto::ThrowTypeError("array", *v);
            // Done before the loop, so that an empty array still counts as given: it asks for no
            // groups, while an absent member leaves the groups alone.
            groups.emplace();
            for (const Json& e : *v) groups->emplace_back(Proto::ToNumber<int64_t>(e), false);
        }
    }

    // The texts the save writes, for the fields' bounds (the avatar is bounded apart).
    FieldRules::UserTexts Texts() const {
        // Makes views into this body's own strings without copying them, so the result of Texts
        // must not outlive the UserBody.
        auto given = [](const std::optional<std::string>& t) {
            return t ? std::optional<std::string_view>(*t) : std::nullopt;
        };
        // The order is that of the members of FieldRules::UserTexts. Swapping two entries would
        // still compile and would check a text against another field's bound.
        return {given(name),       given(login),      given(profile[1]),
                given(profile[2]), given(profile[3]), given(profile[4]),
                given(profile[5]), given(profile[6]), given(profile[7])};
    }
};

// Parses an object body; false (and nothing read) for anything that is not a JSON object.
template <typename Read>
bool ReadObject(std::string_view record, std::string_view body, Read&& read) {
    // Lives only for this call: the callback has to copy what it wants to keep, as UserBody and
    // the delete's id do.
    Json doc;
    if (!::API::ParseBody(record, body, doc) || !doc.is_object()) return false;
    read(*doc.get_ptr<const Proto::JsonObject*>());
    return true;
}

}  // namespace

// Runs one query over all clients and, for each row, a second one for that user's groups on the
// same connection. Whether a user is online comes from the live sessions in clients_, not from the
// database.
std::string API::GetAdminUsers() {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    Json users = Json::array();
    db::query q(conn);
    // Deleted users are listed too. SQLite sorts nulls first, so the live ones, whose "deleted" is
    // null, come before them. The column order matters, since the reads below go by index.
    q.prepare(
        "select id, login, name, number, grants, time_limit, deleted, avatar, position, phone, "
        "email, bio, birth_date, gender, digital_footprint from clients order by deleted, name, "
        "login");
    while (q.step()) {
        const int64_t id = q.get_int64(0);
        const auto grants = static_cast<uint32_t>(q.get_int64(4));
        Json groups = Json::array();
        {
            // The block closes the group query before the next row is handled, so only one is open
            // at a time beside the outer one.
            db::query g(conn);
            g.prepare(
                "select g.id, g.parent_id, g.tag, g.name, g.owner_id, g.grants from client_groups "
                "cg join groups g on g.id = cg.group_id where cg.client_id = ? and g.deleted is "
                "null and cg.deleted is null order by g.name");
            // Parameters are counted from 0 here, like the columns.
            g.set(0, id);
            while (g.step()) {
                const auto groupGrants = static_cast<uint32_t>(g.get_int64(5));
                groups.push_back({{"id", g.get_int64(0)},
                                  {"parent_id", g.get_int64(1)},
                                  {"tag", g.get_string(2)},
                                  {"name", g.get_string(3)},
                                  {"owner_id", g.get_int64(4)},
                                  {"grants", groupGrants},
                                  {"private", (groupGrants & kGroupPrivate) != 0}});
            }
            // A failed read does not stop the listing: the user is still added, with the groups
            // read up to then.
            AdminDirectory::LogFailedRead("GetAdminUsers", g.finish());
        }
        // The owner bit is tested first, so a user who holds both bits is shown as "owner".
        const char* role = (grants & kGrantPlatformOwner)   ? "owner"
                           : (grants & kGrantPlatformAdmin) ? "admin"
                                                            : "user";
        Json user = {{"id", id},
                     {"login", q.get_string(1)},
                     {"name", q.get_string(2)},
                     {"number", q.get_int32(3)},
                     {"grants", grants},
                     {"time_limit", q.get_int64(5)},
                     {"deleted", q.get_int64(6) != 0},
                     {"online", clients_.IsOnline(id)},
                     {"role", role},
                     {"groups", std::move(groups)}};
        for (size_t i = 0; i < std::size(kProfileKeys); ++i) {
            // The select lists the profile columns from index 7 in the order of kProfileKeys. For
            // "phone", i is 2 and the column is 9; the last key, i = 7, reads column 14.
            user[std::string(kProfileKeys[i])] = q.get_string(7 + i);
        }
        users.push_back(std::move(user));
    }
    AdminDirectory::LogFailedRead("GetAdminUsers", q.finish());
    return Dump(Json{{"users", std::move(users)}});
}

// Creates or edits by the id in the body. All checks come before the single write, and each
// refusal leaves through Reply with its own status; the contact lists are refreshed only after a
// stored change.
std::string API::SaveAdminUser(uint32_t caller, std::string_view body, int* status) {
    UserBody b;
    if (!ReadObject("admin_save_user", body, [&](const Proto::JsonObject& o) { b.Read(o); })) {
        return Reply(status, 400, "Bad request");
    }
    const bool create = b.id == 0;
    // A create needs both; an edit keeps an absent one but never stores an empty one.
    if ((create && (!b.name || !b.login)) || (b.name && b.name->empty()) ||
        (b.login && b.login->empty())) {
        return Reply(status, 400, "Name and login are required");
    }
    if (std::string why = FieldRules::UserRefusal(b.Texts()); !why.empty()) {
        return Reply(status, 400, why);
    }
    // The avatar is checked only when given; an absent one gives an empty text, which means no
    // refusal.
    if (std::string why = b.profile[0] ? FieldRules::AvatarRefusal(*b.profile[0]) : "";
        !why.empty()) {
        return Reply(status, 400, why);
    }
    if (std::string why = FieldRules::NumberRefusal(b.number.value_or(0)); !why.empty()) {
        return Reply(status, 400, why);
    }
    // 0 or -1 (or none) gives no number; the rule above keeps any other within 32 bits.
    const int32_t number = b.number.value_or(0) > 0 ? static_cast<int32_t>(*b.number) : 0;
    // Stands in for an absent group list. In an edit the last argument of EditUser tells the core
    // whether the list was given, so this empty one is not taken as "remove from all groups".
    const std::vector<Proto::Group> noGroups;
    int code = 200;
    const Client stored = create ? Client{} : users_.GetClient(b.id);
    if (!create) {
        if (stored.id == -1) return Reply(status, 404, "User not found");
        // The user's own login always exists, so it is compared with the stored one first;
        // otherwise an edit that sends the login unchanged would get a 409.
        if (b.login && *b.login != stored.login && users_.IsLoginExists(*b.login)) {
            return Reply(status, 409, "User login is duplicated");
        }
        if (number > 0 && number != stored.number && users_.IsNumberExists(number)) {
            return Reply(status, 409, "User number is duplicated");
        }
        // Passes -1 as the wanted grants when the body has none. An empty text means the change is
        // allowed; otherwise `code` holds the status to answer with.
        if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants,
                                                               b.grants.value_or(-1), &code);
            !why.empty()) {
            return Reply(status, code, why);
        }
    } else {
        if (b.password.empty()) return Reply(status, 400, "Password is required");
        if (users_.IsLoginExists(*b.login)) return Reply(status, 409, "User login is duplicated");
        if (number > 0 && users_.IsNumberExists(number)) {
            return Reply(status, 409, "User number is duplicated");
        }
        // There is no stored grant word yet, so -1 takes its place, and absent grants count as 0,
        // the same value the create below stores.
        if (std::string why =
                AdminDirectory::OwnerRuleRefusal(caller, -1, b.grants.value_or(0), &code);
            !why.empty()) {
            return Reply(status, code, why);
        }
        const auto& p = b.profile;
        // Positional, in the order of kProfileKeys, with absent texts passed on as absent.
        UserProfile profile{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
        // 0 or no number: the core picks the next free one. The account, its grant word and
        // its profile land together or not at all.
        b.id = processor_.CreateUserWithProfile(
            b.groups.value_or(noGroups), *b.name, *b.login, b.password, number,
            static_cast<unsigned long>(b.time_limit.value_or(0)),
            static_cast<uint32_t>(b.grants.value_or(0)), profile);
        if (b.id == 0) return Reply(status, 500, "User was not stored");
        processor_.RefreshContactLists();
        *status = 200;
        return Dump(Json{{"message", "OK"}, {"result", 200}, {"user_id", b.id}});
    }
    const auto& p = b.profile;
    // Each profile text goes with a flag saying whether it was given. An absent bio is passed as
    // "" with false and stays; a bio sent as "" is passed with true and is cleared. The -1 values
    // likewise mark number, time limit, grants and the three flags as not given.
    const EditResult saved = processor_.EditUser(
        b.id, b.groups.value_or(noGroups), b.name.value_or(""), b.login.value_or(""), b.password,
        number > 0 ? number : -1, b.time_limit.value_or(-1), -1, -1, -1, "", p[0].value_or(""),
        p[1].value_or(""), p[2].value_or(""), p[3].value_or(""), p[4].value_or(""),
        p[5].value_or(""), p[6].value_or(""), p[7].value_or(""), p[0].has_value(), p[1].has_value(),
        p[2].has_value(), p[3].has_value(), p[4].has_value(), p[5].has_value(), p[6].has_value(),
        p[7].has_value(), b.grants.value_or(-1), b.groups.has_value());
    // The user was found above, but may have been deleted by another request before the write.
    if (saved == EditResult::NotFound) return Reply(status, 404, "User not found");
    if (saved != EditResult::Stored) {
        // The core refuses, inside its write, a change that would leave no owner: another
        // change may have taken an owner since the check above.
        if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants,
                                                               b.grants.value_or(-1), &code);
            !why.empty()) {
            return Reply(status, code, why);
        }
        // The owner rule does not explain the failure, so it is reported as a storage error.
        return Reply(status, 500, "User was not stored");
    }
    processor_.RefreshContactLists();
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}, {"user_id", b.id}});
}

std::string API::DeleteAdminUser(uint32_t caller, std::string_view body, int* status) {
    int64_t id = 0;
    if (!ReadObject("admin_delete_user", body,
                    [&](const Proto::JsonObject& o) { Proto::Read(o, "id", id); })) {
        return Reply(status, 400, "Bad request");
    }
    // Without an id there is no lookup, and the check below counts on a default Client having the
    // id -1.
    const Client stored = id == 0 ? Client{} : users_.GetClient(id);
    if (stored.id == -1) return Reply(status, 404, "User not found");
    int code = 200;
    // The -2 stands for a delete, where the edit passes the wanted grants or -1.
    if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants, -2, &code);
        !why.empty()) {
        return Reply(status, code, why);
    }
    processor_.DeleteUser(id);
    // The delete's outcome is found by looking the user up again: an id other than -1 means the
    // user is still there.
    if (users_.GetClient(id).id != -1) {
        // Refused inside the core's write when another change took an owner meanwhile.
        if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants, -2, &code);
            !why.empty()) {
            return Reply(status, code, why);
        }
        return Reply(status, 500, "User was not deleted");
    }
    processor_.RefreshContactLists();
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

}  // namespace Processor
