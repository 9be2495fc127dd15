/*
 * Checks how group rows in SQLite become a tree and what that tree lets a viewer see in the
 * contact directory, then avatar deltas, digest caching, contact list frames and HTML screening.
 * The group tests write rows to a temporary database, load them and compare walks, kinds and
 * visibility with tables of cases. Rows must be written before a tree or directory is loaded,
 * since its queries take no connection. The later tests use no database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HTMLSymbolsScreener.h"
#include "common/db/connection.h"
#include "common/db/result.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/directory/GroupTree.h"
#include "proto/CmdContactList.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

class GroupTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::Sql(path_,
                    "CREATE TABLE groups (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, parent_id "
                    "INTEGER NOT NULL, tag TEXT NOT NULL, name TEXT NOT NULL, password TEXT, "
                    "grants INTEGER, deleted INTEGER, guid TEXT, owner_id INTEGER NOT NULL "
                    "DEFAULT 0)");
    }
    // Replaces the whole table, so the cases of one test do not mix. The connection ends with this
    // call, so callers query a tree that no longer has one. Fatal ASSERT macros cannot be used in
    // a function that returns a value, hence EXPECT_TRUE.
    Processor::GroupTree Load(const std::string& rows) {
        mvtest::Sql(path_, "delete from groups");
        if (!rows.empty()) {
            mvtest::Sql(path_,
                        "insert into groups (id, parent_id, tag, name, grants, deleted, owner_id) "
                        "values " +
                            rows);
        }
        db::connection conn(db::dbms::sqlite, path_);
        Processor::GroupTree tree;
        EXPECT_TRUE(tree.Load(conn));
        return tree;
    }
    // Prints each group as id@level and a space, so expected strings end in a space and an empty
    // walk gives an empty string.
    static std::string Listing(const std::vector<Proto::Group>& groups) {
        std::string out;
        for (const auto& g : groups)
            out += std::to_string(g.id) + "@" + std::to_string(g.level) + " ";
        return out;
    }

    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    // dir_ must stay declared before path_: members are initialised in declaration order, and this
    // initialiser calls dir_.
    std::string path_ = dir_.File("groups.db");
};

TEST_F(GroupTreeTest, WalksInPreOrderAndCutsCyclesAndDeletedBranches) {
    struct Case {
        const char* name;
        const char* rows;
        int64_t start;
        const char* listing;
        int cycleWarnings;
    };
    // In the first case group 1 has the children 3 (B) and 2 (C). B sorts first and its child 4
    // follows at level 2, so 2 comes last despite its lower id. Starting at 6, group 7 is listed,
    // but its child 6 is the start itself and is skipped with one warning.
    const Case kCases[] = {
        {"siblings by name, each followed by its subtree",
         "(1,0,'a','A',NULL,NULL,0),(2,1,'c','C',0,NULL,0),(3,1,'b','B',0,NULL,0),"
         "(4,3,'d','D',1,NULL,0)",
         0, "1@0 3@1 4@2 2@1 ", 0},
        {"a live group below a deleted one is not listed",
         "(1,0,'a','A',0,NULL,0),(2,1,'b','B',0,1,0),(3,2,'c','C',0,NULL,0)", 0, "1@0 ", 0},
        {"a group that is its own parent", "(5,5,'s','S',0,NULL,0)", 5, "", 1},
        {"two groups that are each other's parent", "(6,7,'x','X',0,NULL,0),(7,6,'y','Y',0,NULL,0)",
         6, "7@0 ", 1},
        {"cycles are never reached from the roots",
         "(6,7,'x','X',0,NULL,0),(7,6,'y','Y',0,NULL,0),(8,0,'r','R',0,NULL,0)", 0, "8@0 ", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The captured log grows across cases, so only the text added after this length is
        // searched.
        const size_t before = logs_.Error().size();
        const Processor::GroupTree tree = Load(c.rows);
        std::vector<Proto::Group> out;
        // With -1 the groups directly below the start come out at level 0; the start itself is not
        // listed.
        tree.Walk(c.start, -1, out);
        EXPECT_EQ(Listing(out), c.listing);
        const std::string log = logs_.Error().substr(before);
        int warnings = 0;
        for (size_t p = log.find("skipped cyclic group"); p != std::string::npos;
             p = log.find("skipped cyclic group", p + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.cycleWarnings) << log;
    }
}

TEST_F(GroupTreeTest, AChainDeeperThanAnyStackIsWalked) {
    std::string rows = "(1,0,'g1','G',0,NULL,0)";
    constexpr int kDepth = 20000;
    // Each group is the child of the one before, so group 1 is at level 0 and group 20000 at level
    // 19999. A walk recursing once per level would need 20000 nested calls.
    for (int i = 2; i <= kDepth; ++i) {
        rows += ",(" + std::to_string(i) + "," + std::to_string(i - 1) + ",'g" + std::to_string(i) +
                "','G',0,NULL,0)";
    }
    const Processor::GroupTree tree = Load(rows);
    std::vector<Proto::Group> out;
    tree.Walk(0, -1, out);
    // This check has to be fatal, since back() on an empty vector is undefined behaviour.
    ASSERT_EQ(out.size(), static_cast<size_t>(kDepth));
    EXPECT_EQ(out.back().level, kDepth - 1);
}

TEST_F(GroupTreeTest, KindsBaseGroupAndRestriction) {
    // The grants column holds the kind here: NULL and 0 are ordinary, 1 is limited, 2 is private
    // to the user in owner_id. Group 2 is also a root, but being private it is not the base group.
    const Processor::GroupTree tree = Load(
        "(1,0,'main','Main',NULL,NULL,0),(2,0,'p','P',2,NULL,9),(3,1,'l','L',1,NULL,0),"
        "(4,3,'o','O',0,NULL,0)");
    EXPECT_EQ(tree.BaseGroupId(), 1) << "a root whose kind is NULL is the base group";
    EXPECT_EQ(tree.PrivateGroupId(9), 2);
    EXPECT_EQ(tree.PrivateGroupId(8), -1);
    struct Case {
        const char* name;
        std::vector<int64_t> groups;
        bool restricted;
    };
    // One ordinary group is enough to lift the restriction: {2, 1} is unrestricted because of
    // group 1, while {3, 2} holds only a limited and a private group.
    const Case kCases[] = {
        {"no groups", {}, true},
        {"only the private group", {2}, true},
        {"a limited group", {3, 2}, true},
        {"a NULL kind is ordinary", {2, 1}, false},
        {"a group without a row is passed over", {99, 3}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Proto::Group> groups;
        // Only the id is given, so the kind that decides the result has to come from the tree's
        // rows.
        for (int64_t id : c.groups) groups.emplace_back(id);
        EXPECT_EQ(tree.IsRestricted(groups), c.restricted);
    }
    // Sight goes down the tree: a viewer in group 3 sees its child 4 but not its parent 1.
    EXPECT_TRUE(tree.Sees(4, {Proto::Group(3)}));
    EXPECT_FALSE(tree.Sees(1, {Proto::Group(3)}));
}

// Presence and the start of a chat or a call ask the contact lists' rule from the seen user's
// side (UserVisibility); both sides must agree for every viewer and user, through limited,
// ordinary, private, deleted and cyclic groups and withdrawn memberships.
TEST_F(GroupTreeTest, AUserIsSeenByExactlyTheViewersWhoseListsShowHim) {
    Load(
        "(1,0,'main','Main',NULL,NULL,0),"  // base group, ordinary
        "(10,1,'lim','Lim',1,NULL,0),(11,10,'sub','Sub',1,NULL,0),(12,11,'deep','Deep',1,NULL,0),"
        "(20,10,'gone','Gone',1,1,0),(21,20,'under','Under',1,NULL,0),"  // live below deleted
        "(30,31,'x','X',1,NULL,0),(31,30,'y','Y',1,NULL,0),"             // each other's parent
        "(40,40,'self','Self',1,NULL,0),"                                // its own parent
        "(50,0,'p5','P5',2,NULL,105),(51,0,'p6','P6',2,NULL,106)");      // private groups
    for (const char* sql : {
             "CREATE TABLE clients (id INTEGER PRIMARY KEY, login TEXT, name TEXT, number "
             "INTEGER, deleted INTEGER, avatar TEXT, position TEXT, phone TEXT, email TEXT, bio "
             "TEXT, birth_date TEXT, gender TEXT, digital_footprint TEXT, grants INTEGER, "
             "last_seen INTEGER)",
             "CREATE TABLE client_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id "
             "INTEGER NOT NULL, group_id INTEGER NOT NULL, deleted INTEGER)",
             "insert into clients (id, login, name, number) values (101,'a','A',1),"
             "(102,'b','B',2),(103,'c','C',3),(104,'d','D',4),(105,'e','E',5),(106,'f','F',6),"
             "(107,'g','G',7),(108,'h','H',8),(109,'i','I',9),(110,'j','J',10)",
             "insert into client_groups (client_id, group_id, deleted) values "
             "(101,1,NULL),(102,10,NULL),(103,11,NULL),(104,12,NULL),(105,50,NULL),"
             "(106,51,NULL),(106,50,NULL),"  // F is in E's personal contacts
             "(107,21,NULL),(108,30,NULL),(109,31,NULL),(110,40,NULL),"
             "(101,12,1)",  // A's withdrawn row in Deep still shows him there
         }) {
        mvtest::Sql(path_, sql);
    }
    db::connection conn(db::dbms::sqlite, path_);
    Processor::ContactDirectory dir;
    ASSERT_TRUE(dir.Load(conn, false));

    struct Case {
        const char* name;
        std::vector<int64_t> viewerGroups;
        std::vector<int64_t> sees;  // in id order
    };
    const std::vector<int64_t> everyone{101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
    // For viewer group 10 the live chain 10, 11, 12 brings in 102, 103 and 104, and 101 through
    // his withdrawn row in 12. User 107 is missing because his group 21 hangs below the deleted
    // 20, yet a viewer holding 20 itself sees him.
    const Case kCases[] = {
        {"an ordinary group sees everyone", {1}, everyone},
        {"a limited group and every live group below it, not below a deleted one",
         {10},
         {101, 102, 103, 104}},
        {"a group in the middle of the chain", {11}, {101, 103, 104}},
        {"the personal contacts of a restricted user", {50}, {105, 106}},
        {"no groups: nobody", {}, {}},
        {"a deleted group still held sees its live children", {20}, {107}},
        {"one ordinary group among limited ones", {40, 1}, everyone},
        {"two groups that are each other's parent", {30}, {108, 109}},
        {"a group that is its own parent", {40}, {110}},
        {"a group without a row sees nobody", {99}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Proto::Group> groups;
        for (int64_t id : c.viewerGroups) groups.emplace_back(id);
        const auto fromViewer = dir.VisibilityFor(groups);
        std::vector<int64_t> seen;
        for (const auto& u : dir.Users()) {
            Processor::UserVisibility fromUser;
            ASSERT_TRUE(fromUser.Load(conn, u.id));
            EXPECT_EQ(fromUser.SeenBy(groups), fromViewer.Sees(u.id)) << "user " << u.id;
            if (fromUser.SeenBy(groups)) seen.push_back(u.id);
        }
        // Order counts in this comparison. Ids, names and numbers of the test users rise together,
        // so sorting by any of them gives the same list.
        EXPECT_EQ(seen, c.sees);
        // One viewer's own list reads the users he sees, no others, in the list's order.
        Processor::ContactDirectory own;
        ASSERT_TRUE(own.Load(conn, false, &groups));
        std::vector<int64_t> listed;
        for (const auto& u : own.Users()) listed.push_back(u.id);
        EXPECT_EQ(listed, c.sees);
    }
}

// What a tree read for one purpose holds: every text, the texts one user may be shown (not the
// names of other users' private groups, which carry their owners' names), or the shape alone.
TEST_F(GroupTreeTest, ATreeReadsOnlyTheTextsItsUseShows) {
    using Names = Processor::GroupTree::Names;
    mvtest::Sql(path_,
                "insert into groups (id, parent_id, tag, name, grants, deleted, owner_id) values "
                "(1,0,'main','Main',NULL,NULL,0),(2,1,'sub','Sub',1,NULL,0),"
                "(3,0,'ann','Ann',2,NULL,7),(4,0,'bob','Bob',2,NULL,8)");
    struct Case {
        const char* name;
        Names names;
        std::string texts;  // tag:name of groups 1 to 4
    };
    // With viewer 7, group 3 keeps its texts because 7 owns it, while group 4 belongs to 8 and
    // comes out as a bare colon.
    const Case kCases[] = {
        {"all", Names::All, "main:Main sub:Sub ann:Ann bob:Bob "},
        {"for Ann", Names::ForViewer, "main:Main sub:Sub ann:Ann : "},
        {"shape", Names::None, ": : : : "},
    };
    db::connection conn(db::dbms::sqlite, path_);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Processor::GroupTree tree;
        ASSERT_TRUE(tree.Load(conn, c.names, 7));
        std::string texts;
        for (int64_t id = 1; id <= 4; ++id) {
            const auto* row = tree.Find(id);
            ASSERT_NE(row, nullptr);
            texts += row->tag + ":" + row->name + " ";
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(tree.DescendantIds(1), std::vector<int64_t>{2}) << "the shape is whole";
        // Kind and owner are still read when the names are withheld, so the private group of 8 is
        // found in each case.
        EXPECT_EQ(tree.PrivateGroupId(8), 4);
    }
}

TEST(AvatarDeltaTest, SendsOnlyWhatTheClientLacks) {
    const std::string avatar = "data:image/png;base64,AAAA";
    const std::string digest = Processor::AvatarHash(avatar);
    ASSERT_EQ(digest.size(), 64u);
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string avatar;
        Proto::AvatarHashes known;
        bool sent;
        bool flagged;
    };
    // Flagged means that the message has an avatar field at all. A removed avatar is flagged
    // although there is nothing to send; a client that knew of none is told nothing. The sent
    // column matters only where an avatar exists.
    const Case kCases[] = {
        {"unknown to the client", avatar, {}, true, true},
        {"held by the client", avatar, {{7, digest}}, false, false},
        {"an upper-case hash does not match", avatar, {{7, upper}}, true, true},
        {"removed since the client got it", "", {{7, digest}}, true, true},
        {"no avatar, none known", "", {}, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Proto::Member m(7);
        Processor::ApplyAvatarDelta(m, c.avatar, Processor::AvatarHash(c.avatar), c.known);
        const std::string json = m.Serialize();
        EXPECT_EQ(m.avatar_set, c.flagged);
        // Both quotes belong to the search, so a key such as avatar_hash is not taken for a match.
        EXPECT_EQ(json.find("\"avatar\"") != std::string::npos, c.flagged) << json;
        EXPECT_EQ(!m.avatar_hash.empty(), c.sent && !c.avatar.empty());
    }
}

TEST(AvatarDigestsTest, HashesEachAvatarContentOnce) {
    Processor::AvatarDigests cache;
    EXPECT_EQ(cache.Digest(1, "abc"), Processor::AvatarHash("abc"));
    EXPECT_EQ(cache.Digest(1, "abc"), Processor::AvatarHash("abc"));
    // The repeated call was answered without hashing, so the counter stays at 1. New content under
    // the same id must be hashed again, or the old digest would be returned for it.
    EXPECT_EQ(cache.Computed(), 1u);
    EXPECT_EQ(cache.Digest(1, "abd"), Processor::AvatarHash("abd"));
    EXPECT_EQ(cache.Computed(), 2u);
}

TEST(ContactListFramesTest, SplitsIntoBoundedFramesThatTogetherHoldEveryMember) {
    Processor::ContactListFrames frames(2, true);
    constexpr int kMembers = 3000;
    for (int i = 1; i <= kMembers; ++i) {
        Proto::Member m(i, std::string(200, 'n'));
        frames.Add(m.Serialize());
    }
    const auto out = frames.Finish();
    ASSERT_GT(out.size(), 1u);
    size_t total = 0;
    for (const std::string& f : out) {
        EXPECT_LE(f.size(), Processor::ContactListFrames::kFrameBytes);
        // Each frame has to parse alone as a complete command that repeats the sort order and the
        // number flag.
        Proto::CONTACT_LIST::Command cmd;
        ASSERT_TRUE(cmd.Parse(f)) << f.substr(0, 80);
        EXPECT_EQ(cmd.sort_type, Proto::CONTACT_LIST::SortType::ByNumber);
        EXPECT_TRUE(cmd.show_numbers);
        total += cmd.members.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(kMembers));

    Processor::ContactListFrames empty(1, false);
    // Without members there is still one frame, holding an empty list, so the caller has a message
    // to send.
    const auto none = empty.Finish();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(
        none[0],
        Proto::CONTACT_LIST::Command(Proto::CONTACT_LIST::SortType::ByName, false, {}).Serialize());
}

TEST(HtmlTextTest, UnscreenReversesScreen) {
    // The second text already looks screened: unscreening must undo exactly one layer, or it would
    // come back shorter than it went in. An unknown entity and a lone ampersand must survive as
    // well.
    const char* kTexts[] = {"O'Brien & <Co> \"x\"", "&amp;lt;", "plain", "&unknown; &", ""};
    for (const char* t : kTexts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Common::HTML::Unscreen(Common::HTML::Screen(t)), t);
    }
}

}  // namespace
