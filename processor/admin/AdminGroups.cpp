// The administration panel's shared groups: the listing with members, saving a group with its
// whole member list, and deleting groups.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "api/BodyReader.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/GroupGrant.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

using AdminHelpers::Reply;

using AdminHelpers::Dump;

// The defaults stand for fields the body leaves out, so the save can tell "not sent" from a value
// the administrator chose.
struct GroupBody {
    int64_t id = 0;
    int64_t parent_id = -1;  // -1: absent, kept by an edit, the top of the tree for a create
    std::string name, tag, password;
    int64_t owner_id = -1;  // -1: absent, kept by an edit, nobody for a create
    std::optional<bool> limited;  // absent: kept by an edit, not limited for a create
    std::optional<std::vector<int64_t>> members;  // ascending, no repeats

    void Read(const Proto::JsonObject& o) {
        Proto::Read(o, "id", id);
        Proto::Read(o, "parent_id", parent_id);
        Proto::Read(o, "name", name);
        Proto::Read(o, "tag", tag);
        Proto::Read(o, "password", password);
        Proto::Read(o, "owner_id", owner_id);
        // False is a real choice here, so absence needs a state of its own and the optional stays
        // empty.
        if (const Json* v = Proto::Find(o, "limited")) limited = Proto::ToBool(*v);
        if (const Json* v = Proto::Find(o, "member_ids")) {
            if (!v->is_array()) Proto::ThrowTypeError("array", *v);
            // The set sorts and drops repeats: [7, 3, 7] becomes 3, 7.
            std::set<int64_t> ids;
            for (const Json& e : *v) ids.insert(Proto::ToNumber<int64_t>(e));
            // An empty array still sets the optional, to a list with no members. That differs from
            // an absent key, which reaches the core as a null pointer.
            members.emplace(ids.begin(), ids.end());
        }
    }
};

}  // namespace

// Runs one query over the groups and, for each row, a second one on the same connection for its
// members. A failed read is logged and the reply carries the rows read up to then.
std::string API::GetAdminGroups() {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    Json groups = Json::array();
    db::query q(conn);
    // In SQL a null `grants & ?` is null and not 0, so without the `grants is null` branch groups
    // with no grant word would drop out of the listing.
    q.prepare(
        "select id, parent_id, tag, name, owner_id, password, grants, deleted from groups where "
        "deleted is null and (grants is null or (grants & ?) = 0) order by parent_id, name");
    q.set(0, static_cast<int64_t>(kGroupPrivate));
    while (q.step()) {
        const int64_t id = q.get_int64(0);
        Json members = Json::array();
        {
            // Lives in its own scope, so each group's member query is gone before the outer query
            // steps on.
            db::query m(conn);
            m.prepare(
                "select client_id from client_groups where group_id = ? and deleted is null order "
                "by client_id");
            m.set(0, id);
            while (m.step()) members.push_back(m.get_int64(0));
            // The group is still listed when its members could not be read in full.
            AdminDirectory::LogFailedRead("GetAdminGroups", m.finish());
        }
        // `limited` below is read from this same word, so the two fields of the reply cannot
        // disagree.
        const int32_t grants = q.get_int32(6);
        // Group passwords are stored as hashes: the listing never carries them.
        groups.push_back({{"id", id},
                          {"parent_id", q.get_int64(1)},
                          {"tag", q.get_string(2)},
                          {"name", q.get_string(3)},
                          {"owner_id", q.get_int64(4)},
                          {"password", ""},
                          {"grants", grants},
                          {"limited", (grants & kGroupLimited) != 0},
                          {"deleted", q.get_int64(7) != 0},
                          {"member_ids", std::move(members)}});
    }
    AdminDirectory::LogFailedRead("GetAdminGroups", q.finish());
    return Dump(Json{{"groups", std::move(groups)}});
}

// Checks name and tag first, for both uses, then lets the id decide: 0 creates a group, any other
// value edits that one. Either way the core reports an EditResult that GroupEditRefusal turns into
// a status and text, and only a stored group reaches the refresh and the reply with its id.
std::string API::SaveAdminGroup(std::string_view body, int* status) {
    GroupBody b;
    Json doc;
    if (!::API::ParseBody("admin_save_group", body, doc) || !doc.is_object()) {
        return Reply(status, 400, "Bad request");
    }
    b.Read(*doc.get_ptr<const Proto::JsonObject*>());
    if (b.name.empty() || b.tag.empty()) return Reply(status, 400, "Name and tag are required");
    if (std::string why = FieldRules::GroupRefusal(b.name, b.tag); !why.empty()) {
        return Reply(status, 400, why);
    }
    // An edit hands absent values on as they are: -1 for parent and owner, null for the members,
    // and `limited` as -1 (keep), 0 or 1.
    if (b.id != 0) {
        // The tag lookup doubles as the existence test: an empty tag means there is no such group.
        const std::string stored = processor_.GetGroupTag(b.id);
        if (stored.empty()) return Reply(status, 404, "Group not found");
        // The duplicate check gets only the tag and cannot leave this group out, so it runs only
        // when the tag changes. Otherwise saving a group under its own tag could be refused.
        if (b.tag != stored && processor_.IsGroupTagDuplicated(b.tag)) {
            return Reply(status, 409, "Group tag is duplicated");
        }
        // The group row and its member list are one write: both land or neither.
        const EditResult saved = processor_.EditGroup(
            b.id, b.parent_id, b.name, b.tag, b.owner_id, b.password,
            b.limited ? (*b.limited ? 1 : 0) : -1, "", b.members ? &*b.members : nullptr);
        // GroupEditRefusal writes the code only along with a refusal.
        int code = 200;
        if (std::string why = AdminDirectory::GroupEditRefusal(saved, &code); !why.empty())
            return Reply(status, code, why);
    } else {
        if (processor_.IsGroupTagDuplicated(b.tag)) {
            return Reply(status, 409, "Group tag is duplicated");
        }
        // Starts as Failed, so a creation that never sets the result is reported as a 500 and not
        // as stored.
        EditResult saved = EditResult::Failed;
        // A new group has no old values to keep, so max turns an absent parent or owner from -1
        // into 0, and an absent `limited` becomes false.
        b.id = processor_.CreateGroup(
            std::max<int64_t>(b.parent_id, 0), b.name, b.tag, b.password, b.limited.value_or(false),
            "", std::max<int64_t>(b.owner_id, 0), b.members ? &*b.members : nullptr, &saved);
        int code = 200;
        if (std::string why = AdminDirectory::GroupEditRefusal(saved, &code); !why.empty())
            return Reply(status, code, why);
        // Catches a result of Stored that came without a usable id, which would otherwise be sent
        // back as a success.
        if (b.id <= 0) return Reply(status, 500, "Group was not stored");
    }
    // Reached only after a stored write, so a refused save does not refresh the clients' lists.
    processor_.RefreshContactLists();
    *status = 200;
    return Dump(Json{{"group_id", b.id}, {"message", "OK"}, {"result", 200}});
}

// Looks the group up by its tag before and after the deletion: the first lookup gives the 404, the
// second tells whether the deletion took effect.
std::string API::DeleteAdminGroup(std::string_view body, int* status) {
    int64_t id = 0;
    Json doc;
    if (!::API::ParseBody("admin_delete_group", body, doc) || !doc.is_object()) {
        return Reply(status, 400, "Bad request");
    }
    Proto::Read(*doc.get_ptr<const Proto::JsonObject*>(), "id", id);
    // 0 is also what an absent id leaves, so it is answered without a lookup.
    if (id == 0 || processor_.GetGroupTag(id).empty()) return Reply(status, 404, "Group not found");
    processor_.DeleteGroup(id);
    // DeleteGroup's own outcome is not used here; a tag that can still be read means the group is
    // still there.
    if (!processor_.GetGroupTag(id).empty()) return Reply(status, 500, "Group was not deleted");
    processor_.RefreshContactLists();
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

}  // namespace Processor
