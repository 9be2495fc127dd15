// One administration API command per directory operation (groups, users, redirects, chat on a
// user's behalf, self-registration, the first owner's set-up) and the user and group lists. The
// replies are the generic {"code","message"} record, with the new id where one is made.
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "api/BodyReader.h"
#include "api/GroupRecords.h"
#include "api/ResultRecords.h"
#include "api/UserRecords.h"
#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/admin/OwnerSetup.h"
#include "processor/admin/SelfRegistration.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserList.h"
#include "proto/CmdContactList.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdGroupList.h"
#include "proto/JsonReader.h"

namespace Processor {
namespace {

using Json = nlohmann::json;
// What the first owner holds: conferences, and every right of bits 20 to 25.
constexpr uint32_t kFirstOwnerGrants = kGrantConferencesCreate | AdminDirectory::kOwnerBits;

// Unlike AdminHelpers::Reply, this writes the generic command record. `extra` is ready-made JSON
// member text, such as IdMember or UnstoredMembers return, and is empty when there is nothing to
// add.
std::string Reply(int* status, int code, std::string_view message, std::string extra = {}) {
    *status = code;
    return ::API::RESULT::Command(static_cast<uint32_t>(code), message, extra).Serialize();
}
std::string Ok(int* status, std::string extra = {}) {
    return Reply(status, 200, "OK", std::move(extra));
}
// Gives, for example, "group_id":12 without braces. The key is not escaped, so it has to be a
// plain literal, as at the calls below.
std::string IdMember(std::string_view key, int64_t id) {
    return "\"" + std::string(key) + "\":" + std::to_string(id);
}

// The members present in an object body, for commands whose records cannot tell an absent
// member from its default. Null when the body is not a JSON object.
std::optional<Json> ObjectOf(std::string_view record, std::string_view body) {
    Json doc;
    if (!::API::ParseBody(record, body, doc) || !doc.is_object()) return std::nullopt;
    return doc;
}

// The "number" member as the request gave it, whole: the command records keep only its low 32
// bits. None when the body has no such member.
std::optional<int64_t> GivenNumber(const std::optional<Json>& doc) {
    if (!doc) return std::nullopt;
    const Json* value = Proto::Find(*doc->get_ptr<const Proto::JsonObject*>(), "number");
    if (value == nullptr) return std::nullopt;
    // Without the whole value, 4294967297 would arrive as its low 32 bits, which are 1, and pass
    // the range check as the number 1.
    return Proto::ToNumber<int64_t>(*value);
}

// The guids of a partly stored batch's messages that were not: "refused" (by the history's
// rules: sending them again changes nothing) and "not_stored" (a failed write), each member
// only when it names any.
std::string UnstoredMembers(const DeliveryReport& report) {
    // With "a" refused and "b" not stored this gives "refused":["a"],"not_stored":["b"], ready to
    // be used as a reply's extra members. It stays empty when both lists are empty.
    std::string members;
    for (const auto& [key, guids] :
         {std::pair{"refused", &report.refused}, std::pair{"not_stored", &report.notStored}}) {
        if (guids->empty()) continue;
        // The comma goes in only between two members, so a lone "not_stored" does not start with
        // one.
        if (!members.empty()) members += ',';
        // Dumped through the JSON library, so quotes and other special characters in a guid are
        // escaped.
        members += "\"" + std::string(key) + "\":" + AdminHelpers::Dump(Json(*guids));
    }
    return members;
}

// One first owner at a time: the check that no user exists and the create belong together.
std::mutex& SetupMutex() {
    // Made on the first call, which C++ guarantees to be thread-safe, and shared by all later
    // ones.
    static std::mutex m;
    return m;
}

// Returns -1 when the count cannot be read, so that SetupOwner does not take a failed query for an
// empty server. Deleted users are not counted.
int64_t CountLiveUsers() {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    const auto n = db::scalar<int64_t>(conn, "select count(*) from clients where deleted is null");
    return n.has_value() ? *n : -1;
}

}  // namespace

// Checks the fields and the tag, then creates the group. The core reports back twice, by the new
// id and by `saved`, and both are looked at before the answer is OK.
std::string API::CreateGroup(std::string_view body, int* status) {
    ::API::CREATE_GROUP::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    if (cmd.name.empty() || cmd.tag.empty()) return Reply(status, 400, "Name and tag are required");
    if (std::string why = FieldRules::GroupRefusal(cmd.name, cmd.tag, cmd.guid); !why.empty()) {
        return Reply(status, 400, why);
    }
    if (processor_.IsGroupTagDuplicated(cmd.tag))
        return Reply(status, 409, "Group tag is duplicated");
    // Starts as Failed, so an outcome the core does not fill in is not mistaken for a stored
    // group.
    EditResult saved = EditResult::Failed;
    const long id = processor_.CreateGroup(cmd.parent_id, cmd.name, cmd.tag, cmd.password,
                                           cmd.limited, cmd.guid, cmd.owner_id, nullptr, &saved);
    int code = 200;
    // Comes before the test of the id, so that a refusal with a known reason gets its own status
    // and text instead of the general 500.
    if (std::string why = AdminDirectory::GroupEditRefusal(saved, &code); !why.empty())
        return Reply(status, code, why);
    if (id <= 0) return Reply(status, 500, "Group was not stored");
    return Ok(status, IdMember("group_id", id));
}

// Reads the body twice: as a record for the values, and as plain JSON to learn which members were
// present.
std::string API::EditGroup(std::string_view body, int* status) {
    const auto doc = ObjectOf("edit_group", body);
    ::API::EDIT_GROUP::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    // The stored tag also serves as the test that the group exists: an empty one means there is no
    // such group. Ids of 0 or below are not looked up.
    const std::string stored = cmd.id > 0 ? processor_.GetGroupTag(cmd.id) : std::string();
    if (std::string why = FieldRules::GroupRefusal(cmd.name, cmd.tag, cmd.guid); !why.empty()) {
        return Reply(status, 400, why);
    }
    if (stored.empty()) return Reply(status, 404, "Group not found");
    // An empty tag or the group's own tag is no change, so neither is tested as a duplicate.
    if (!cmd.tag.empty() && cmd.tag != stored && processor_.IsGroupTagDuplicated(cmd.tag)) {
        return Reply(status, 409, "Group tag is duplicated");
    }
    // Absent members keep the stored values.
    const bool hasOwner = doc && doc->contains("owner_id");
    const bool hasLimited = doc && doc->contains("limited");
    // "limited" goes over with three states: 1 and 0 for a given true and false, -1 for absent. A
    // record alone would turn an absent member into false and lift a group's limit unasked.
    const EditResult saved = processor_.EditGroup(
        cmd.id, cmd.parent_id, cmd.name, cmd.tag, hasOwner ? cmd.owner_id : -1, cmd.password,
        hasLimited ? (cmd.limited ? 1 : 0) : -1, cmd.guid, nullptr);
    int code = 200;
    if (std::string why = AdminDirectory::GroupEditRefusal(saved, &code); !why.empty())
        return Reply(status, code, why);
    return Ok(status);
}

std::string API::DeleteGroup(std::string_view body, int* status) {
    ::API::DELETE_GROUP::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    if (cmd.id <= 0 || processor_.GetGroupTag(cmd.id).empty()) {
        return Reply(status, 404, "Group not found");
    }
    processor_.DeleteGroup(cmd.id);
    // The group is looked up again after the delete, and a tag that is still found means it was
    // not removed.
    if (!processor_.GetGroupTag(cmd.id).empty()) return Reply(status, 500, "Group was not deleted");
    return Ok(status);
}

// Checks the number, the required fields and their bounds, then duplicates, and creates the user
// last. The record can ask only for the three flags, not for a grant word.
std::string API::CreateUser(uint32_t, std::string_view body, int* status) {
    ::API::CREATE_USER::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    // An absent number counts as 0, which asks for a free one.
    const int64_t given = GivenNumber(ObjectOf("create_user", body)).value_or(0);
    if (std::string why = FieldRules::NumberRefusal(given); !why.empty()) {
        return Reply(status, 400, why);
    }
    if (cmd.name.empty() || cmd.login.empty()) {
        return Reply(status, 400, "Name and login are required");
    }
    if (cmd.password.empty()) return Reply(status, 400, "Password is required");
    // Only the fields this record carries are named; the profile texts stay unset and are not
    // checked.
    if (std::string why =
            FieldRules::UserRefusal({.name = cmd.name, .login = cmd.login, .guid = cmd.guid});
        !why.empty()) {
        return Reply(status, 400, why);
    }
    if (users_.IsLoginExists(cmd.login)) return Reply(status, 409, "User login is duplicated");
    // 0 (or -1) asks the core to pick the next free number.
    const int32_t number = given > 0 ? static_cast<int32_t>(given) : 0;
    if (number != 0 && users_.IsNumberExists(number)) {
        return Reply(status, 409, "User number is duplicated");
    }
    // A user gets at most one group here; a group_id of 0 or below means none.
    std::vector<Proto::Group> groups;
    if (cmd.group_id > 0) groups.emplace_back(cmd.group_id, false);
    const long id = processor_.CreateUser(groups, cmd.name, cmd.login, cmd.password, number,
                                          cmd.time_limit, cmd.allow_create_conference,
                                          cmd.use_only_tcp, cmd.use_consolidator, cmd.guid);
    if (id <= 0) return Reply(status, 500, "User was not stored");
    return Ok(status, IdMember("user_id", id));
}

// Changes the account fields and the three flags but no grants and no profile. The plain JSON in
// `doc` tells which members were sent, as in EditGroup.
std::string API::EditUser(uint32_t caller, std::string_view body, int* status) {
    const auto doc = ObjectOf("edit_user", body);
    ::API::EDIT_USER::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    if (std::string why =
            FieldRules::UserRefusal({.name = cmd.name, .login = cmd.login, .guid = cmd.guid});
        !why.empty()) {
        return Reply(status, 400, why);
    }
    int64_t given = GivenNumber(doc).value_or(-1);
    // All ones is what the record's own writer gives for "not given".
    if (given == 0xFFFFFFFF) given = -1;
    // Has to come after the all-ones value is turned into -1, since 4294967295 itself is no number
    // to store.
    if (std::string why = FieldRules::NumberRefusal(given); !why.empty()) {
        return Reply(status, 400, why);
    }
    const Client stored = cmd.id > 0 ? users_.GetClient(cmd.id) : Client{};
    if (stored.id == -1) return Reply(status, 404, "User not found");
    if (!cmd.login.empty() && cmd.login != stored.login && users_.IsLoginExists(cmd.login)) {
        return Reply(status, 409, "User login is duplicated");
    }
    const bool hasNumber = given > 0;
    // Meaningful only with hasNumber; the uses below test that first.
    const auto number = static_cast<int32_t>(given);
    if (hasNumber && number != stored.number && users_.IsNumberExists(number)) {
        return Reply(status, 409, "User number is duplicated");
    }
    int code = 200;
    // The grant word is not changed here, so -1 goes in as the wanted value. The rule still
    // decides whether this caller may edit this user at all.
    if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants, -1, &code);
        !why.empty()) {
        return Reply(status, code, why);
    }
    // Absent members keep the stored values.
    const auto has = [&](std::string_view key) { return doc && doc->contains(key); };
    // Turns a flag into the core's three states. "use_only_tcp": false gives 0 and switches it
    // off; without the member the result is -1 and the stored flag stays.
    const auto flag = [&](std::string_view key, bool value) {
        return has(key) ? (value ? 1 : 0) : -1;
    };
    // The eight empty profile texts go with eight false flags, so the core takes none of them as
    // given and the stored profile is kept.
    const EditResult saved = processor_.EditUser(
        cmd.id, cmd.groups, cmd.name, cmd.login, cmd.password, hasNumber ? number : -1,
        has("time_limit") ? static_cast<long>(cmd.time_limit) : -1,
        flag("allow_create_conference", cmd.allow_create_conference),
        flag("use_only_tcp", cmd.use_only_tcp), flag("use_consolidator", cmd.use_consolidator),
        cmd.guid, "", "", "", "", "", "", "", "", false, false, false, false, false, false, false,
        false, -1, false);
    // The user may have been deleted between the lookup above and the write.
    if (saved == EditResult::NotFound) return Reply(status, 404, "User not found");
    if (saved != EditResult::Stored) return Reply(status, 500, "User was not stored");
    return Ok(status);
}

std::string API::DeleteUser(uint32_t caller, std::string_view body, int* status) {
    ::API::DELETE_USER::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    // This command names the user by login, where the panel's delete goes by id. An empty login is
    // not looked up and counts on a default Client having the id -1.
    const Client stored = cmd.login.empty() ? Client{} : users_.GetClient(cmd.login);
    if (stored.id == -1) return Reply(status, 404, "User not found");
    int code = 200;
    // As in the panel's delete, -2 asks the owner rule about removing the user rather than
    // changing the grants.
    if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants, -2, &code);
        !why.empty()) {
        return Reply(status, code, why);
    }
    processor_.DeleteUser(stored.id);
    // Looked up by id, not by login, so the answer is about the same account even if its login has
    // changed or been taken again.
    if (users_.GetClient(stored.id).id != -1) {
        // Refused inside the core's write when another change took an owner meanwhile.
        if (std::string why = AdminDirectory::OwnerRuleRefusal(caller, stored.grants, -2, &code);
            !why.empty()) {
            return Reply(status, code, why);
        }
        return Reply(status, 500, "User was not deleted");
    }
    return Ok(status);
}

std::string API::RedirectUser(std::string_view body, int* status) {
    ::API::REDIRECT_USER::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    // Only a connected user can be redirected; for anyone else the answer is 404, even when the
    // account exists.
    if (cmd.login.empty() || !clients_.IsOnline(cmd.login)) {
        return Reply(status, 404, "User not connected");
    }
    processor_.RedirectUser(cmd.login, cmd.url);
    return Ok(status);
}

// Lets people make their own account when the server allows it. That setting is tested before any
// field, so a server with registration off answers 403 whatever login is sent and does not reveal
// whether it is taken.
std::string API::RegisterUser(std::string_view body, int* status) {
    ::API::REGISTER_USER::Command cmd;
    if (!cmd.Parse(body)) return Reply(status, 400, "Bad request");
    if (!processor_.GetAllowRegisterOnClient()) {
        return Reply(status, 403, "Forbidden to self register");
    }
    if (std::string why = FieldRules::UserRefusal({.name = cmd.name, .login = cmd.login});
        !why.empty()) {
        return Reply(status, 400, why);
    }
    // Stricter than the other create commands, which ask only for a password that is not empty.
    if (std::string why = SelfRegistration::WeakCredentials(cmd.login, cmd.password);
        !why.empty()) {
        return Reply(status, 400, why);
    }
    if (users_.IsLoginExists(cmd.login)) return Reply(status, 409, "User login is duplicated");
    // Never owner or administrator rights: the core's create gives only the three flags.
    const long id = processor_.CreateUser({}, cmd.name.empty() ? cmd.login : cmd.name, cmd.login,
                                          cmd.password, 0, 0, true, false, false, "");
    // When no name was sent, the account has been stored with the login as its name.
    if (id <= 0) return Reply(status, 500, "User was not stored");
    return Ok(status, IdMember("user_id", id));
}

// The sender comes from the access token, not from the body: a message that names another sender
// is answered with 403.
std::string API::SendMessage(std::string_view token, std::string_view body, int* status) {
    long id = -1;
    unsigned int grants = 0;
    // Fills in the id and the grants. Only a token accepted for "api" with a positive id goes on;
    // the grants are not used further.
    if (!processor_.GetAccessTokenIdentity(token, id, grants, "api") || id <= 0) {
        return Reply(status, 401, "Unauthorized");
    }
    Proto::DELIVERY_MESSAGES::Command cmd;
    // The batch is a "delivery_messages" array; any other shape is refused before it is read.
    const std::optional<Json> doc = ObjectOf("send_message", body);
    // The order counts: contains() goes before at(), which throws for a missing key.
    const bool shaped =
        doc && doc->contains("delivery_messages") && doc->at("delivery_messages").is_array();
    if (!shaped || !cmd.Parse(body)) return Reply(status, 400, "Bad request");
    // A token can still be accepted after its user has been removed from the list, so the account
    // is checked as well.
    if (users_.GetClient(static_cast<int64_t>(id)).id == -1)
        return Reply(status, 401, "Unauthorized");
    // The caller's own client rules, run by the core's delivery as for his session.
    const DeliveryReport report = processor_.DeliverMessagesAs(id, cmd);
    // Four results are answered here at once. NotStored and Refused leave the switch, because
    // their answer depends on whether part of the batch was stored.
    switch (report.result) {
        case DeliveryResult::Delivered: return Ok(status);
        case DeliveryResult::ForeignSender:
            return Reply(status, 403, "Message sender does not match access token");
        case DeliveryResult::TooLarge: return Reply(status, 413, "Message too large");
        case DeliveryResult::NotStored:
        case DeliveryResult::Refused: break;
    }
    // Messages of the batch were stored and delivered: a caller told the batch failed would
    // send them again, and their recipients would get them twice. The answer is done, and
    // names the messages that were not stored.
    if (report.stored > 0) return Ok(status, UnstoredMembers(report));
    // From here on nothing of the batch was stored. A failed write gets 500, since sending again
    // may help; a refusal by the rules gets 403, since it would not.
    if (report.result == DeliveryResult::NotStored) {
        return Reply(status, 500, "Message was not stored");
    }
    return Reply(status, 403, "Message refused");
}

// Lists every user, deleted ones included and marked as such, in the same contact list record the
// protocol uses.
std::string API::GetUserList() {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    std::vector<Proto::Member> members;
    db::query q(conn);
    q.prepare("select id, login, name, number, deleted from clients order by name");
    while (q.step()) {
        const int64_t id = q.get_int64(0);
        // The record holds the number as text, so it is converted; the group list stays empty
        // here.
        Proto::Member m(
            id, clients_.IsOnline(id) ? Proto::MemberState::Online : Proto::MemberState::Offline,
            q.get_string(1), q.get_string(2), std::to_string(q.get_int64(3)), {});
        m.deleted = q.get_int64(4) != 0;
        members.push_back(std::move(m));
    }
    // After a failed read the members collected so far are still returned.
    AdminDirectory::LogFailedRead("GetUserList", q.finish());
    return Proto::CONTACT_LIST::Command(members).Serialize();
}

std::string API::GetGroupList(int64_t parent) {
    Proto::GROUP_LIST::Command list;
    processor_.GetAPIGroups(static_cast<long>(parent), -1, list.group_list);
    return list.Serialize();
}

// Makes the first owner for whoever knows the set-up secret. The order is: match the secret, make
// sure there are no users, check the fields, create the account, give it the rights, read them
// back, and only then use up the secret.
std::string API::SetupOwner(std::string_view body, int* status, std::string_view peer) {
    std::string secret, login, password, name;
    const auto doc = ObjectOf("setup_owner", body);
    if (!doc) return Reply(status, 400, "Bad request");
    const auto& o = *doc->get_ptr<const Proto::JsonObject*>();
    Proto::Read(o, "secret", secret);
    Proto::Read(o, "login", login);
    Proto::Read(o, "password", password);
    Proto::Read(o, "name", name);

    // Held until the function returns. A second request with the same secret waits, and then finds
    // the secret used up or a user present, so two owners cannot be made this way.
    std::lock_guard lock(SetupMutex());
    const std::string mainDb = AdminDirectory::MainDbPath();
    if (!OwnerSetup::Matches(mainDb, secret)) {
        // An empty secret is refused but not counted against the peer, since nothing was guessed.
        if (!secret.empty()) {
            processor_.CountFailedSecret(peer, Security::InterfaceType::AdminPanel);
        }
        return Reply(status, 403, "Forbidden");
    }
    // Three cases: 0 goes on, a positive count answers 403, and -1, a failed count, answers 500
    // and keeps the secret for another try.
    if (const int64_t users = CountLiveUsers(); users != 0) {
        if (users > 0) OwnerSetup::Consume(mainDb);  // a stale secret: the server has users
        return Reply(status, users > 0 ? 403 : 500, users > 0 ? "Forbidden" : "Internal error");
    }
    // The fields are checked only after the secret, so a caller without it learns nothing about
    // them. A refusal here leaves the secret valid, and the owner can correct the input and send
    // it again.
    if (std::string why = FieldRules::UserRefusal({.name = name, .login = login}); !why.empty()) {
        return Reply(status, 400, why);
    }
    if (std::string why = SelfRegistration::WeakCredentials(login, password); !why.empty()) {
        return Reply(status, 400, why);
    }
    // The core's create takes flags but no grant word, so the owner rights need the separate edit
    // that follows.
    const long id = processor_.CreateUser({}, name.empty() ? login : name, login, password, 0, 0,
                                          true, false, false, "");
    if (id <= 0) return Reply(status, 500, "User was not stored");
    // Everything but the grants is marked as not given. The result is not used, because the check
    // below reads the stored rights themselves.
    processor_.EditUser(id, {}, "", "", "", -1, -1, -1, -1, -1, "", "", "", "", "", "", "", "", "",
                        false, false, false, false, false, false, false, false, kFirstOwnerGrants,
                        false);
    // Asks for exactly this word, so rights that were stored only in part also count as a failure.
    if (users_.GetClient(static_cast<int64_t>(id)).grants != kFirstOwnerGrants) {
        // No half-made owner: without the account the secret still opens the set-up.
        processor_.DeleteUser(id);
        return Reply(status, 500, "Owner rights were not stored");
    }
    // Last of the steps, so that each failure above leaves the secret usable for another try.
    OwnerSetup::Consume(mainDb);
    // Records who became the owner by id and login; the secret and the password stay out of the
    // log.
    Common::GetLogger(Common::kSystemLogger)
        ->info("OwnerSetup :: First owner created (id: {0:d}, login: {1})", id, login);
    return Ok(status, IdMember("user_id", id));
}

}  // namespace Processor
