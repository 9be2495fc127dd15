/*
 * Checks the in-memory user directory: adding, updating, deleting and finding users by id, login
 * or number. A test fills a fresh list through the Add helper or AddUser, changes it, then reads
 * back copies from GetClient, so nothing is shared between tests. A failed lookup shows itself as
 * a record with id -1 rather than as an exception. Several tests hold the lookups by login and
 * number to the stored record after a change.
 */
#include <gtest/gtest.h>

#include "processor/registry/UserList.h"

namespace Processor {
namespace {

// Fills in the fields a test does not care about; the password, grants and time limit are the same
// for each user added this way.
void Add(UserList& list, int64_t id, std::string_view login, int32_t number = 1,
         std::string_view name = "N") {
    list.AddUser(id, Proto::MemberType::User, number, login, "secret", name, {}, 3, 60);
}

// The search for the largest id starts from 0, not from the first id present: with only -50 stored
// the new user gets 0 + 1000 = 1000, not 950.
TEST(UserList, AddWithIdMinusOneTakesLargestPlus1000) {
    struct Case {
        const char* name;
        std::vector<int64_t> present;
        int64_t expected;
    };
    const Case kCases[] = {
        {"empty directory", {}, 1000},
        {"ids 5 and 2000", {5, 2000}, 3000},
        {"only negative ids", {-50}, 1000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UserList list;
        for (const int64_t id : c.present) Add(list, id, "u" + std::to_string(id));
        Add(list, -1, "new");
        // The id was chosen by the list, so the new user is found by its login.
        EXPECT_EQ(list.GetClient("new").id, c.expected);
    }
}

TEST(UserList, AddKeepsAPresentRecordAndUpdateNeverInserts) {
    UserList list;
    Add(list, 7, "anna", 11, "Anna");
    // Id 7 is taken, so this call must change nothing, although each argument after the type
    // differs from the stored value too.
    list.AddUser(7, Proto::MemberType::Undefined, 99, "other", "pw", "Other", {Proto::Group(1)}, 9,
                 9);
    Client c = list.GetClient(7);
    EXPECT_EQ(c.login, "anna");
    EXPECT_EQ(c.number, 11);
    EXPECT_EQ(c.password, "secret");
    // A record that was only added belongs to no connection yet.
    EXPECT_EQ(c.connection_id, -1);
    EXPECT_EQ(c.connection_type, ConnectionType::ctNone);
    EXPECT_EQ(c.session, nullptr);

    // An update of an unknown id must leave no trace, neither a record nor a login that counts as
    // taken.
    list.UpdateUser(8, Proto::MemberType::User, 1, "ghost", "", "", {}, 0, 0);
    EXPECT_EQ(list.GetClient(8).id, -1);
    EXPECT_FALSE(list.IsLoginExists("ghost"));

    list.UpdateUser(7, Proto::MemberType::User, 12, "anna.b", "", "", {}, 1, 2);
    c = list.GetClient(7);
    EXPECT_EQ(c.login, "anna.b");
    EXPECT_EQ(c.password, "");  // empty replaces too
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(list.GetClient("anna.b").id, 7);
    EXPECT_EQ(list.GetClient("anna").id, -1);
    // Number and login lookups must follow the update: the new values are found and the old ones
    // are free again.
    EXPECT_TRUE(list.IsNumberExists(12));
    EXPECT_FALSE(list.IsNumberExists(11));
}

// A logon writes its user back, nearly always unchanged; one field changed alone is never
// taken for no change.
TEST(UserList, UpdateOfASingleFieldIsApplied) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(Client& c);
    };
    const Case kCases[] = {
        {"login", [](Client& c) { c.login = "anna.b"; }},
        {"type", [](Client& c) { c.type = Proto::MemberType::Undefined; }},
        {"number", [](Client& c) { c.number = 12; }},
        {"password", [](Client& c) { c.password = ""; }},
        {"name", [](Client& c) { c.name = "Anna B"; }},
        {"a group added", [](Client& c) { c.groups.emplace_back(2); }},
        {"a group renamed",
         [](Client& c) { c.groups[0] = Proto::Group(1, 0, "tag", "renamed", 0, "", 0, 0, false); }},
        {"grants", [](Client& c) { c.grants = 4; }},
        {"time limit", [](Client& c) { c.time_limit = 61; }},
    };
    auto update = [](UserList& list, const Client& c) {
        list.UpdateUser(c.id, c.type, c.number, c.login, c.password, c.name, c.groups, c.grants,
                        c.time_limit);
    };
    const Proto::Group group(1, 0, "tag", "name", 0, "", 0, 0, false);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UserList list;
        list.AddUser(7, Proto::MemberType::User, 11, "anna", "secret", "Anna", {group}, 3, 60);
        // Writing the same values back comes first, so the single change after it is tested on a
        // record that has already been through an unchanged update.
        update(list, list.GetClient(7));  // unchanged
        Client wanted = list.GetClient(7);
        c.change(wanted);
        update(list, wanted);
        const Client got = list.GetClient(7);
        EXPECT_EQ(got.login, wanted.login);
        EXPECT_EQ(got.type, wanted.type);
        EXPECT_EQ(got.number, wanted.number);
        EXPECT_EQ(got.password, wanted.password);
        EXPECT_EQ(got.name, wanted.name);
        EXPECT_EQ(got.groups, wanted.groups);
        EXPECT_EQ(got.grants, wanted.grants);
        EXPECT_EQ(got.time_limit, wanted.time_limit);
        // In the login case this finds the user under the new login; in the others it shows that
        // the old login still leads to id 7.
        EXPECT_EQ(list.GetClient(std::string_view(wanted.login)).id, 7);
    }
}

TEST(UserList, LookupsAreExact) {
    UserList list;
    Add(list, 7, "Anna", 11, "Anna A");
    // Logins are compared with case, so "anna" does not find "Anna".
    const Client missing = list.GetClient("anna");
    EXPECT_EQ(missing.id, -1);
    EXPECT_EQ(missing.connection_id, -1);
    EXPECT_FALSE(list.IsLoginExists("anna"));
    EXPECT_TRUE(list.IsLoginExists("Anna"));
    EXPECT_EQ(list.GetName(7), "Anna A");
    EXPECT_EQ(list.GetName(8), "");
    list.DeleteUser(7);
    // Deleting an id that is already gone does nothing.
    list.DeleteUser(7);
    EXPECT_FALSE(list.IsLoginExists("Anna"));
    EXPECT_EQ(list.GetClient(7).id, -1);
}

TEST(UserList, AddToGroupKeepsDuplicates) {
    UserList list;
    Add(list, 7, "anna");
    list.AddToGroup(7, Proto::Group(3));
    list.AddToGroup(7, Proto::Group(3));
    // User 8 does not exist; adding a group to it must not create it.
    list.AddToGroup(8, Proto::Group(3));
    EXPECT_EQ(list.GetClient(7).groups.size(), 2u);
    EXPECT_EQ(list.GetClient(8).id, -1);
}

}  // namespace
}  // namespace Processor
