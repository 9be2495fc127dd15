/*
 * Copies the groups table into a vector of rows and answers questions about the tree from memory.
 * Load must run first: it reads the rows, puts them in order, and then builds two indexes of
 * positions in that vector, one by id and one by parent. Walk goes down through the parent index
 * and serves DescendantIds and, through it, Sees; Ancestry goes up through Find. LoadUserGroups
 * works without the tree and yields the kind of group list that IsRestricted and Sees take.
 */
#include "processor/directory/GroupTree.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/result.h"

namespace Processor {

namespace {

constexpr std::string_view kLogger = "Error";

}  // namespace

db::result GroupTree::Load(db::connection& conn, Names names, int64_t viewerId) {
    rows_.clear();
    byId_.clear();
    children_.clear();
    // Names::All needs one ordered read. The other modes read the shape first, and ForViewer then
    // fills in texts, since LoadTexts picks its ids from the rows already there.
    db::result r = names == Names::All ? LoadRows(conn) : LoadShape(conn);
    if (r && names == Names::ForViewer) r = LoadTexts(conn, viewerId);
    // Rows read before the failure may be present. The indexes are not built yet, so clearing the
    // rows is enough to leave the tree empty.
    if (!r) {
        rows_.clear();
        return r;
    }
    // Positions are stored, so this has to follow the last sort; reordering rows_ later would make
    // both indexes point at wrong rows. Going in row order also gives each child list its sibling
    // order. Deleted rows enter byId_ only: Find returns them, Walk never lists them.
    for (size_t i = 0; i < rows_.size(); ++i) {
        byId_.emplace(rows_[i].id, i);
        if (!rows_[i].deleted) children_[rows_[i].parent_id].push_back(i);
    }
    return r;
}

db::result GroupTree::LoadRows(db::connection& conn) {
    db::query q(conn);
    q.prepare(
        "select id, parent_id, owner_id, tag, name, coalesce(grants, 0), deleted from groups "
        "order by name, id");
    while (q.step()) {
        Row r;
        r.id = q.get_int64(0);
        r.parent_id = q.get_int64(1);
        r.owner_id = q.get_int64(2);
        r.tag = q.get_string(3);
        r.name = q.get_string(4);
        r.grants = static_cast<uint32_t>(q.get_int64(5));
        // Any non-null value marks the row as deleted, even 0.
        r.deleted = !q.get_null(6);
        rows_.push_back(std::move(r));
    }
    // The loop ends the same way after the last row and after an error; finish tells the two
    // apart.
    return q.finish();
}

// The columns of the shape lie past the name in a row; idx_groups_shape holds them all, so the
// rows themselves (and a name of megabytes) are never read.
db::result GroupTree::LoadShape(db::connection& conn) {
    db::query q(conn);
    q.prepare("select id, parent_id, owner_id, coalesce(grants, 0), deleted from groups");
    while (q.step()) {
        Row r;
        r.id = q.get_int64(0);
        r.parent_id = q.get_int64(1);
        r.owner_id = q.get_int64(2);
        r.grants = static_cast<uint32_t>(q.get_int64(3));
        r.deleted = !q.get_null(4);
        rows_.push_back(std::move(r));
    }
    db::result r = q.finish();
    if (r) {
        // The select has no order of its own, so the id order comes from here.
        std::sort(rows_.begin(), rows_.end(),
                  [](const Row& a, const Row& b) { return a.id < b.id; });
    }
    return r;
}

// Tags and names of the groups the viewer may be shown, by id in one statement (the ids go in as
// one bound JSON array); the rows then take the order of a full read, by name, then id.
db::result GroupTree::LoadTexts(db::connection& conn, int64_t viewerId) {
    // Positions before the sort at the end of this method; they are good only until then.
    std::unordered_map<int64_t, size_t> index;
    std::string ids;
    ids.push_back('[');
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        // An exact comparison: a group with further bits set beside the private one is not held
        // back.
        if (row.grants == kGroupPrivate && row.owner_id != viewerId) continue;
        // A size above 1 means an id follows the bracket already: ids 4 and 7 give [4,7], and no
        // ids give [], which matches nothing.
        if (ids.size() > 1) ids.push_back(',');
        ids += std::to_string(row.id);
        index.emplace(row.id, i);
    }
    ids.push_back(']');
    db::query q(conn);
    q.prepare("select id, tag, name from groups where id in (select value from json_each(?))");
    // Bound as a view of ids, which is declared before q and so outlives it.
    q.set(0, std::string_view(ids));
    while (q.step()) {
        const auto it = index.find(q.get_int64(0));
        if (it == index.end()) continue;
        rows_[it->second].tag = q.get_string(1);
        rows_[it->second].name = q.get_string(2);
    }
    db::result r = q.finish();
    if (r) {
        // Groups held back from the viewer keep an empty name and so sort to the front. They stay
        // in the tree, and Walk lists them with empty texts.
        std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
            return a.name != b.name ? a.name < b.name : a.id < b.id;
        });
    }
    return r;
}

// The pointer leads into rows_ and is good until the next Load. The row may be a deleted one.
const GroupTree::Row* GroupTree::Find(int64_t id) const {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &rows_[it->second];
}

Proto::Group GroupTree::ToGroup(const Row& row, int32_t level) {
    return Proto::Group(row.id, row.parent_id, row.tag, row.name, row.owner_id, "", row.grants,
                        level, false);
}

// With group 1 at the root, 2 and 4 below it and 3 below 2, a walk from 0 at level -1 gives 1
// (level 0), 2 (1), 3 (2), 4 (1).
void GroupTree::Walk(int64_t parentId, int32_t level, std::vector<Proto::Group>& out,
                     std::set<int64_t>& visited) const {
    // One frame per group whose children are being listed: the recursion of a pre-order walk,
    // kept on the heap.
    struct Frame {
        int64_t parent;
        int32_t level;
        const std::vector<size_t>* children;
        size_t next;
    };
    static const std::vector<size_t> kNone;
    auto open = [&](int64_t parent, int32_t lvl, std::vector<Frame>& stack) {
        // Parent 0 stands for the top of the tree and is no group, so it is not recorded. Any
        // other parent is marked when opened, and one already marked gets no frame.
        if (parent != 0 && !visited.insert(parent).second) {
            if (auto log = spdlog::get(std::string(kLogger))) {
                log->warn(
                    "Processor::GetChildGroups skipped cyclic group tree branch (parent_id: {})",
                    parent);
            }
            return;
        }
        const auto it = children_.find(parent);
        stack.push_back({parent, lvl, it == children_.end() ? &kNone : &it->second, 0});
    };
    std::vector<Frame> stack;
    open(parentId, level, stack);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.children->size()) {
            stack.pop_back();
            continue;
        }
        // The position moves on before the row is handled, so a skipped row or a finished subtree
        // resumes at the next sibling.
        const Row& row = rows_[(*f.children)[f.next++]];
        // Each listed group is opened at once and thereby marked, as is the starting group. If 1
        // and 2 are each other's parent, a walk from 1 lists 2, meets 1 again and stops there.
        if (visited.count(row.id)) {
            if (auto log = spdlog::get(std::string(kLogger))) {
                log->warn("Processor::GetChildGroups skipped cyclic group (id: {}, parent_id: {})",
                          row.id, f.parent);
            }
            continue;
        }
        const int32_t childLevel = f.level + 1;
        out.push_back(ToGroup(row, childLevel));
        open(row.id, childLevel, stack);  // may reallocate: f is not used after this
    }
}

void GroupTree::Walk(int64_t parentId, int32_t level, std::vector<Proto::Group>& out) const {
    std::set<int64_t> visited;
    Walk(parentId, level, out, visited);
}

std::vector<int64_t> GroupTree::DescendantIds(int64_t groupId) const {
    std::vector<Proto::Group> below;
    // The level does not matter here, as only the ids are kept.
    Walk(groupId, -1, below);
    std::vector<int64_t> ids;
    ids.reserve(below.size());
    for (const auto& g : below) ids.push_back(g.id);
    return ids;
}

bool GroupTree::IsRestricted(const std::vector<Proto::Group>& groups) const {
    for (const auto& g : groups) {
        // The grants come from the loaded row, not from the list entry. Grants 4 has neither bit
        // and makes the user unrestricted; 1 or 2 does not. A group without a row decides nothing.
        const Row* row = Find(g.id);
        if (row && (row->grants & (kGroupLimited | kGroupPrivate)) == 0) return false;
    }
    return true;
}

bool GroupTree::Sees(int64_t groupId, const std::vector<Proto::Group>& groups) const {
    for (const auto& g : groups) {
        if (g.id == groupId) return true;
        const auto below = DescendantIds(g.id);
        if (std::find(below.begin(), below.end(), groupId) != below.end()) return true;
    }
    return false;
}

// With 3 below 2 below 1, all live, asking for 3 gives 3, 2 and 1. If 2 is deleted the result is 3
// and 2: the parent is added before its own row is tested.
std::unordered_set<int64_t> GroupTree::Ancestry(const std::vector<int64_t>& groupIds) const {
    std::unordered_set<int64_t> out;
    for (int64_t id : groupIds) {
        if (!out.insert(id).second) continue;  // this chain was climbed already
        // A walk lists a live group below its parent, and the parent's parent sees it only
        // through a live parent: climb while the group left behind is live. A cycle ends at a
        // group met before.
        for (const Row* row = Find(id); row && !row->deleted && row->parent_id != 0;
             row = Find(row->parent_id)) {
            if (!out.insert(row->parent_id).second) break;
        }
    }
    return out;
}

int64_t GroupTree::BaseGroupId() const {
    int64_t base = 0;
    for (const Row& r : rows_) {
        // Row order depends on how the tree was loaded, so the lowest id is found by comparison;
        // base 0 means none found yet.
        if (r.parent_id == 0 && r.grants != kGroupPrivate && (base == 0 || r.id < base)) {
            base = r.id;
        }
    }
    return base;
}

int64_t GroupTree::PrivateGroupId(int64_t ownerId) const {
    int64_t found = -1;
    for (const Row& r : rows_) {
        // If an owner has several private groups, the lowest id wins whatever the row order.
        if (r.grants == kGroupPrivate && r.owner_id == ownerId && (found == -1 || r.id < found)) {
            found = r.id;
        }
    }
    return found;
}

std::vector<Proto::Group> LoadUserGroups(db::connection& conn, int64_t userId) {
    std::vector<Proto::Group> groups;
    db::query q(conn);
    q.prepare(
        "select g.id, g.parent_id, g.tag, g.name, g.owner_id, coalesce(g.grants, 0) from "
        "client_groups cg join groups g on g.id = cg.group_id where cg.client_id = ? and "
        "g.deleted is null and cg.deleted is null order by cg.id");
    q.set(0, userId);
    while (q.step()) {
        const auto grants = static_cast<uint32_t>(q.get_int64(5));
        const int64_t owner = q.get_int64(4);
        if (grants == kGroupPrivate && owner != userId) continue;
        groups.emplace_back(q.get_int64(0), q.get_int64(1), q.get_string(2), q.get_string(3), owner,
                            "", grants, 0, false);
    }
    // A failed read is logged and not returned; groups collected before it are still handed back.
    if (db::result r = q.finish(); !r) {
        if (auto log = spdlog::get(std::string(kLogger))) {
            log->error("LoadUserGroups :: Groups could not be read (id: {0:d}): {1}", userId,
                       r.message());
        }
    }
    return groups;
}

}  // namespace Processor
