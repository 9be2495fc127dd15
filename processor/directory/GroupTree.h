#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/registry/GroupGrant.h"
#include "proto/Group.h"

namespace db {
class connection;
class result;
}  // namespace db

namespace Processor {

// Every row of the groups table (Load), and the walks over it: the live
// subtree of a group in pre-order with siblings by name, the restricted-user test and the
// visibility test. Passwords are not read: nothing that lists groups needs them.
//
// A plain value, built on the calling thread and read there; walks are iterative (a deep
// chain of groups cannot exhaust the stack) and a cycle in parent_id is cut and logged.
class GroupTree {
public:
    struct Row {
        int64_t id = 0;
        int64_t parent_id = 0;
        int64_t owner_id = 0;
        std::string tag;
        std::string name;
        uint32_t grants = 0;
        bool deleted = false;
    };

    // What Load reads of a row beside its place in the tree (id, parent, owner, kind, deleted):
    // the tag and name of every group; of the groups one user may be shown (not other users'
    // private groups, which carry their owners' names and are never listed to him); or of none,
    // the tree's shape for the visibility tests, its siblings then in id order. So what one
    // user's logon reads does not grow with the names other users gave themselves.
    enum class Names { All, ForViewer, None };

    // Replaces the rows with those of the database; a failure leaves the tree empty. `viewerId`
    // is the user of Names::ForViewer.
    db::result Load(db::connection& conn, Names names = Names::All, int64_t viewerId = 0);

    const Row* Find(int64_t id) const;
    // The group record of a row: level as given, no password.
    static Proto::Group ToGroup(const Row& row, int32_t level);

    // Appends the live subtree below `parentId` in pre-order, children of a group at level L
    // at level L + 1 (callers pass -1). Groups whose children were listed go into `visited`;
    // a group met again is skipped with a warning on the "Error" logger.
    void Walk(int64_t parentId, int32_t level, std::vector<Proto::Group>& out,
              std::set<int64_t>& visited) const;
    void Walk(int64_t parentId, int32_t level, std::vector<Proto::Group>& out) const;
    // The ids of the group's live descendants (the group itself not included).
    std::vector<int64_t> DescendantIds(int64_t groupId) const;

    // A restricted user: no group of the list whose row exists is ordinary (grants & 3 == 0).
    // True for an empty list.
    bool IsRestricted(const std::vector<Proto::Group>& groups) const;
    // The group is one of the list or lies below one of them.
    bool Sees(int64_t groupId, const std::vector<Proto::Group>& groups) const;
    // The groups that hold one of `groupIds` or have it in their live subtree: each group itself
    // and, going up from a live group, its parents as far as the chain stays live (the groups
    // whose DescendantIds list it). Costs the depth of the tree per group, not its size.
    std::unordered_set<int64_t> Ancestry(const std::vector<int64_t>& groupIds) const;
    // The first root (lowest id) that is not a private group; a NULL kind counts as ordinary.
    // 0 when there is none.
    int64_t BaseGroupId() const;
    // The user's private group; -1 when there is none.
    int64_t PrivateGroupId(int64_t ownerId) const;

private:
    db::result LoadRows(db::connection& conn);
    db::result LoadShape(db::connection& conn);
    db::result LoadTexts(db::connection& conn, int64_t viewerId);

    std::vector<Row> rows_;                     // by name, then id (Names::None: by id)
    std::unordered_map<int64_t, size_t> byId_;  // id -> index in rows_
    std::unordered_map<int64_t, std::vector<size_t>> children_;  // live rows by parent id
};

// The user's live memberships in live groups (level 0), without other users' private groups.
std::vector<Proto::Group> LoadUserGroups(db::connection& conn, int64_t userId);

}  // namespace Processor
