/*
 * Exercises the contact directory and compares the outcome in up to three places: rows in the main
 * database, the in-memory user list and the frames written to recorded sessions. A typical test
 * creates users or groups, logs on a recording session, makes a change and then reads what came
 * out of it. Requests answered by the password pool come back later, so those tests count the
 * answers before asking and wait for the one after them. Case tables run in order against one
 * fixture, and several rely on what earlier cases stored. The closing fixture starts a core and
 * checks the settings it holds after the same changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/PasswordHash.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdContactList.h"
#include "proto/CmdContactsUpdate.h"
#include "proto/CmdGroupUpdateRequest.h"
#include "proto/CmdSearchContact.h"
#include "proto/CmdUserUpdateRequest.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/DirectoryAreaFixture.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/SessionFrames.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bits 20 to 25, used by the last-owner test as an owner's rights. Joined with 0x1 they make
// 66060289, and that decimal text is what the database comparisons in that test see.
constexpr uint32_t kOwnerBits = 0x3f00000;

// How many frames called name the session was sent so far.
size_t Count(const mvtest::RecordingSession& s, const std::string& name) {
    size_t n = 0;
    // The comparison binds tighter than the addition, so each frame adds 0 or 1. The whole name
    // has to match; a frame whose name merely begins the same way is not counted.
    for (const auto& f : mvtest::FrameNames(s.Written())) n += f == name;
    return n;
}

// The directory over real registries, a real main database at the latest schema (with its
// base group) and a real password pool; no core.
class DirectoryTest : public mvtest::DirectoryAreaFixture {
protected:
    // A logged-on command session of a user the directory holds.
    std::shared_ptr<mvtest::RecordingSession> LogOn(int64_t id) {
        // The session is asked to keep its state after closing because a test may have the
        // directory end it and still look at it afterwards, as the user deletion test does.
        auto s = std::make_shared<mvtest::RecordingSession>(
            mvtest::SessionOptions{.keep_after_close = true});
        // The user has to be created first: an id the list does not hold comes back as a client
        // with id -1. The check is not fatal, so with such an id the helper goes on and registers
        // a session, and the later expectations of the test fail as well.
        const Processor::Client u = users_.GetClient(id);
        EXPECT_NE(u.id, -1);
        // The session is entered straight into the client registry, without a logon command. The
        // helper itself asks for no contact list, which is why a test can afterwards expect a
        // count of zero list frames. Login, name, number and grants come from the user list, the
        // groups from the directory.
        clients_.AddClient(s, Proto::MemberType::User, u.login, u.name, id,
                           area_->GetUserGroups(id), u.number, u.grants, 0, "", "", "");
        return s;
    }
    // The frame called name that follows the first `before` of them, waiting for the password
    // pool to answer.
    static json WaitFrame(mvtest::RecordingSession& s, const std::string& name, size_t before) {
        // Matches the start of the raw text, so no frame is parsed while waiting. It relies on the
        // frame's name being the first key of the object, and the quote and colon after the name
        // keep longer names from matching.
        const std::string prefix = "{\"" + name + "\":";
        std::string found;
        s.WaitFor(
            [&](const std::vector<std::string>& written) {
                // The count restarts on each call because the predicate gets the frames written so
                // far, not just the new ones. The increment is reached only for a matching frame:
                // with before = 2, the first two matches see n as 0 and 1 and are passed over, and
                // the third sees 2 and is kept. The caller must therefore take its count before
                // sending the request, or a quick answer is counted as an old one and the wait
                // runs out.
                size_t n = 0;
                for (const auto& m : written) {
                    if (m.rfind(prefix, 0) == 0 && n++ == before) found = m;
                }
                return !found.empty();
            },
            10s);
        // After ten seconds without the frame the result is a null JSON value. Asking it for
        // "result" gives null again, so the caller's comparison fails as an ordinary expectation
        // instead of throwing.
        return found.empty() ? json() : json::parse(found)[name];
    }
    // A user whose group is limited to its subtree ("me"), one below that group and one outside.
    struct Restricted {
        long inside;
        long outside;
        long me;
    };
    Restricted RestrictedUsers() {
        // The groups must exist before the users are created, since the users join them by id.
        // Group 30 lies below base group 1 and its grants of 1 limit its members to their subtree;
        // 31 lies below 30, so a member of 30 sees into it but not up into 1.
        mvtest::Sql(Main(),
                    "insert into groups (id, parent_id, tag, name, grants) values "
                    "(30, 1, 'lim', 'Lim', 1), (31, 30, 'sub', 'Sub', 0)");
        Restricted r{};
        // The users are created in the order of the struct's fields. The subtree test compares a
        // list's ids in sequence and expects inside before me.
        r.inside =
            area_->CreateUser({Proto::Group(31)}, "In", "in", "", 0, 0, true, false, false, "");
        r.outside =
            area_->CreateUser({Proto::Group(1)}, "Out", "out", "", 0, 0, true, false, false, "");
        r.me = area_->CreateUser({Proto::Group(30)}, "Me", "me", "", 0, 0, true, false, false, "");
        return r;
    }
};

// Follows three new users through storage and announcement. The first has no group of her own
// choice, the second is in the base group and watches, and the third is the one whose creation is
// announced.
TEST_F(DirectoryTest, NewUsersAreOrdinaryStoredWithHashesAndTheirOwnContactList) {
    const long first =
        area_->CreateUser({}, "Ann <A>", "ann", "ann-pw", 0, 0, true, false, false, "ext-1");
    ASSERT_GT(first, 0);
    EXPECT_EQ(mvtest::One(Main(), "select grants from clients where id = " + std::to_string(first)),
              "1")
        << "the first user on an empty server gets no owner rights";
    const std::string stored =
        mvtest::One(Main(), "select password from clients where id = " + std::to_string(first));
    EXPECT_TRUE(Auth::IsPasswordHash(stored));
    EXPECT_TRUE(Auth::VerifyPassword(stored, "ann-pw"));
    // The client row holds the name with its angle brackets escaped, while the private group's row
    // and the in-memory list hold it as typed. Code that moves a name between these places has to
    // convert it, or the text ends up escaped twice or not at all.
    EXPECT_EQ(
        mvtest::One(Main(),
                    "select name, login, guid from clients where id = " + std::to_string(first), 3),
        "Ann &lt;A&gt;|ann|ext-1");
    // Although no group was passed, the user has one membership: a group named after her with
    // grants 2, her personal contact list. The single row compared here also shows the group's
    // name unescaped.
    EXPECT_EQ(mvtest::One(Main(),
                          "select g.name, g.grants from groups g join client_groups cg on "
                          "cg.group_id = g.id where cg.client_id = " +
                              std::to_string(first),
                          2),
              "Ann <A>|2");
    EXPECT_EQ(users_.GetClient(first).name, "Ann <A>");

    // Ann has only her personal list, so her contact list shows nobody else; Wes is in the base
    // group and sees everyone.
    auto limited = LogOn(first);
    // Wes is created before his own session is registered, so his creation sends nothing to it.
    // Ann is already logged on by then, so the zero expected for her at the end covers the
    // creation of both Wes and Ben.
    auto watcher =
        LogOn(area_->CreateUser({Proto::Group(1)}, "Wes", "wes", "", 0, 0, true, false, false, ""));
    const long second =
        area_->CreateUser({Proto::Group(1)}, "Ben", "ben", "", 7, 60, false, true, true, "");
    EXPECT_GT(second, first);
    // The first of the three flags gave Ann grants of 1. Here it is off and the other two are on,
    // which gives 16 + 32 = 48, next to the number 7 and the limit of 60 passed in.
    EXPECT_EQ(mvtest::One(Main(),
                          "select grants, number, time_limit from clients where id = " +
                              std::to_string(second),
                          3),
              "48|7|60");
    // The announcement carries the new user alone, not the whole list: one member, although the
    // watcher may see everyone in the base group.
    const json list = mvtest::LastFrame(*watcher, "contact_list");
    ASSERT_EQ(list["members"].size(), 1u);
    EXPECT_EQ(list["members"][0]["id"], second);
    EXPECT_EQ(Count(*limited, "contact_list"), 0u);
}

// Feeds one import text through each kind of line: too few fields, a login already in use, a full
// record, a record with its own number, and one with a byte that is not valid UTF-8.
TEST_F(DirectoryTest, ImportReadsItsFieldsAndGivesPrivateGroups) {
    area_->CreateUser({}, "Old", "taken", "", 0, 0, false, false, false, "");
    // The fields used are the name first, then from the fourth on login, password, number, time
    // limit and two flags. A lone carriage return ends a line just as a newline does: without
    // that, "Cat" would be swallowed by the refused "Taken" line. "Short" has three fields and so
    // no login, and it leaves no row.
    area_->LoadUsersList(
        "Short;x;y\n"
        "Taken;;;taken;pw\r"
        "Cat <1>;;;cat;cat-pw;;1:30;1;0\n"
        "Dog;;;dog;;42;0:0:45;0;1\n"
        "Bad \xff byte;;;eel\n");
    // Cat's limit 1:30 is hours and minutes, 90 * 60 = 5400 seconds; Dog's 0:0:45 adds seconds and
    // gives 45. Missing numbers are picked one past the highest in use: Cat gets 2 after the
    // existing user, and eel gets 43 after Dog's 42, not the free 3. The flags store 1 for the
    // first and 16 for the second, and the stray byte becomes U+FFFD, three bytes in UTF-8.
    EXPECT_EQ(mvtest::Rows(Main(),
                           "select login, name, number, time_limit, grants from clients where "
                           "login <> 'taken' order by id",
                           5),
              (std::vector<std::string>{"cat|Cat &lt;1&gt;|2|5400|1", "dog|Dog|42|45|16",
                                        "eel|Bad \xEF\xBF\xBD byte|43|0|0"}));
    EXPECT_EQ(mvtest::One(Main(), "select count(*) from clients where login = 'taken'"), "1");
    for (const char* login : {"cat", "dog", "eel"}) {
        SCOPED_TRACE(login);
        const std::string id = mvtest::One(
            Main(), std::string("select id from clients where login = '") + login + "'");
        // Ordering by the membership's own id shows the sequence in which the groups were given.
        // The base group's grants are a database null, which the helper returns as the text NULL.
        EXPECT_EQ(mvtest::Rows(Main(),
                               "select g.grants from client_groups cg join groups g on g.id = "
                               "cg.group_id where cg.client_id = " +
                                   id + " order by cg.id"),
                  (std::vector<std::string>{"NULL", "2"}))
            << "base group, then the private group";
        EXPECT_NE(users_.GetClient(std::string_view(login)).id, -1);
    }
    EXPECT_TRUE(Auth::IsPasswordHash(
        mvtest::One(Main(), "select password from clients where login = 'cat'")));
}

// Every path that stores a number keeps it within the directory's 32 bits: a number beyond
// them is refused whole, and once the largest is taken the next picked number is the lowest
// free one rather than one past it.
TEST_F(DirectoryTest, UserNumbersStayWithinThirtyTwoBits) {
    const auto numberOf = [&](const std::string& login) {
        return mvtest::One(Main(), "select number from clients where login = '" + login + "'");
    };
    // 2147483647 is the largest signed 32-bit value, so one past the highest number is no longer
    // available. With 2 taken as well, the next pick has to search from the bottom and finds 1.
    ASSERT_GT(area_->CreateUser({}, "Top", "top", "", 2147483647, 0, false, false, false, ""), 0);
    ASSERT_GT(area_->CreateUser({}, "Two", "two", "", 2, 0, false, false, false, ""), 0);
    EXPECT_EQ(area_->CreateUser({}, "Neg", "neg", "", -5, 0, false, false, false, ""), 0);
    const long picked = area_->CreateUser({}, "Pick", "pick", "", 0, 0, false, false, false, "");
    ASSERT_GT(picked, 0);
    EXPECT_EQ(numberOf("pick"), "1");
    EXPECT_EQ(users_.GetClient(picked).number, 1);
    // 4294967301 is 2^32 + 5, so cutting it to 32 bits would leave a plausible 5; the range has to
    // be checked before the value is narrowed. The second number does not even fit into 64 bits,
    // so reading the digits can fail too. With 1 and 2 taken, the valid line then gets 3.
    area_->LoadUsersList(
        "Big;;;big;;4294967301\n"
        "Huge;;;huge;;99999999999999999999\n"
        "Next;;;next;;\n");
    EXPECT_EQ(mvtest::One(Main(),
                          "select count(*) from clients where login in ('big', 'huge', "
                          "'neg') or number not between 1 and 2147483647"),
              "0");
    EXPECT_EQ(numberOf("next"), "3");
    // An edit keeps the stored number for 0 and -1, and refuses any other out of range.
    const long two = users_.GetClient(std::string_view("two")).id;
    for (const int number : {0, -1, -5}) {
        SCOPED_TRACE(number);
        const auto result = area_->EditUser(two, {}, "", "", "", number, -1, -1, -1, -1, "", "", "",
                                            "", "", "", "", "", "", false, false, false, false,
                                            false, false, false, false, -1, false);
        EXPECT_EQ(result,
                  number == -5 ? Processor::EditResult::Refused : Processor::EditResult::Stored);
        EXPECT_EQ(numberOf("two"), "2");
    }
}

TEST_F(DirectoryTest, EditKeepsDeletedGroupsDeadAndSelfEditKeepsTheGuid) {
    // The group is deleted while the user is a member. An edit without groups and then the user's
    // own profile change both follow, because either one could bring the old membership back when
    // it rewrites the user.
    mvtest::Sql(Main(),
                "insert into groups (id, parent_id, tag, name, grants) values "
                "(20, 1, 'g', 'G', 0)");
    const long id = area_->CreateUser({Proto::Group(20)}, "Fay", "fay", "fay-pw", 0, 0, true, false,
                                      false, "guid-fay");
    area_->DeleteGroup(20);
    area_->EditUser(id, {}, "Faye", "", "", -1, -1, -1, -1, -1, "guid-fay", "", "", "", "", "", "",
                    "", "", false, false, false, false, false, false, false, false, -1, false);
    for (const auto& g : users_.GetClient(id).groups) EXPECT_NE(g.id, 20);

    auto s = LogOn(id);
    Proto::USER_UPDATE_REQUEST::Command cmd(Proto::USER_UPDATE_REQUEST::Action::ChangeMeta, 0,
                                            "Fayette", "", "", "");
    // The bio has its own flag saying that it was sent. The command carries no guid, so the row
    // read below shows that a profile change leaves the stored one alone.
    cmd.bio = "hi";
    cmd.has_bio = true;
    size_t before = Count(*s, "user_update_response");
    area_->UserUpdate(s, cmd);
    EXPECT_EQ(WaitFrame(*s, "user_update_response", before)["result"], 1);
    EXPECT_EQ(
        mvtest::One(Main(), "select name, guid, bio from clients where id = " + std::to_string(id),
                    3),
        "Fayette|guid-fay|hi");
    for (const auto& g : users_.GetClient(id).groups) EXPECT_NE(g.id, 20);

    // Credentials change only with the current password.
    struct Case {
        const char* name;
        const char* login;
        const char* password;
        const char* current;
        int result;
    };
    // The order matters: the third case still uses the original password as the current one, so it
    // passes only if the two refused requests changed nothing. Answer 5 is the refusal for a
    // missing or wrong current password, 1 is success.
    const Case kCases[] = {
        {"new password without the current one", "", "x1", "", 5},
        {"new login with a wrong current one", "fay2", "", "nope", 5},
        {"new password with the current one", "", "x2", "fay-pw", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Proto::USER_UPDATE_REQUEST::Command change(Proto::USER_UPDATE_REQUEST::Action::ChangeMeta,
                                                   0, "", "", c.login, c.password);
        change.current_password = c.current;
        before = Count(*s, "user_update_response");
        area_->UserUpdate(s, change);
        EXPECT_EQ(WaitFrame(*s, "user_update_response", before)["result"], c.result);
    }
    EXPECT_TRUE(Auth::VerifyPassword(
        mvtest::One(Main(), "select password from clients where id = " + std::to_string(id)),
        "x2"));
}

// A client's own change that the database refuses is answered as not stored, and nobody is
// sent a record of a change that did not happen. The refusal is a trigger in the database file.
TEST_F(DirectoryTest, AClientChangeTheDatabaseRefusesIsToldAndNotBroadcast) {
    // Registration has to be allowed, so that the registering case gets as far as the insert and
    // meets the trigger there. Both users are created and logged on before the loop because the
    // triggers refuse writes to the clients table whoever makes them.
    hooks_.AllowRegistration();
    const long id =
        area_->CreateUser({Proto::Group(1)}, "Lou", "lou", "", 0, 0, true, false, false, "");
    auto own = LogOn(id);
    auto watcher =
        LogOn(area_->CreateUser({Proto::Group(1)}, "Max", "max", "", 0, 0, true, false, false, ""));
    using Action = Proto::USER_UPDATE_REQUEST::Action;
    struct Case {
        const char* name;
        const char* trigger;  // refuses the write; null: nothing refused
        Action action;
        int result;
    };
    const Case kCases[] = {
        {"profile change refused", "before update on clients", Action::ChangeMeta, 8},
        {"registration refused", "before insert on clients", Action::Register, 8},
        {"profile change stored", nullptr, Action::ChangeMeta, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Dropped at the start of each case, so one case's refusal does not carry over: with the
        // update trigger still in place, the last case could not store its change. The raise
        // aborts the statement, which reaches the directory as a failed write.
        mvtest::Sql(Main(), "drop trigger if exists refuse");
        if (c.trigger) {
            mvtest::Sql(Main(), std::string("create trigger refuse ") + c.trigger +
                                    " begin select raise(abort, 'refused'); end");
        }
        Proto::USER_UPDATE_REQUEST::Command cmd(c.action, 0, "Lou Renamed", "", "", "");
        if (c.action == Action::Register) {
            cmd.login = "newcomer";
            cmd.password = "newcomer-pw";
        }
        cmd.bio = "changed";
        cmd.has_bio = true;
        // The three counts are taken before the request, since frames from earlier cases stay in
        // the record. Lists are compared by growth, not by an exact number, so the test does not
        // depend on how many a stored change sends.
        const size_t answers = Count(*own, "user_update_response");
        const size_t watcherLists = Count(*watcher, "contact_list");
        const size_t ownLists = Count(*own, "contact_list");
        area_->UserUpdate(own, cmd);
        const json answer = WaitFrame(*own, "user_update_response", answers);
        EXPECT_EQ(answer["result"], c.result) << answer;
        const bool stored = c.result == 1;
        EXPECT_EQ(answer.contains("message"), !stored) << answer;
        // Whatever the change sends is written before the answer.
        EXPECT_EQ(Count(*watcher, "contact_list") > watcherLists, stored);
        EXPECT_EQ(Count(*own, "contact_list") > ownLists, stored);
    }
    EXPECT_EQ(mvtest::One(Main(), "select count(*) from clients where login = 'newcomer'"), "0");
    EXPECT_EQ(mvtest::One(Main(), "select name || '|' || bio from clients where id = " +
                                      std::to_string(id)),
              "Lou Renamed|changed");
}

TEST_F(DirectoryTest, DeletingAUserEndsHisSessionsAndTokens) {
    // Gus and Hal are created without groups, so each has just a personal list and neither is on
    // the other's. Hal is nevertheless told of the deletion below, so the notice goes beyond those
    // who had the user in view.
    const long id = area_->CreateUser({}, "Gus", "gus", "gus-pw", 0, 0, true, false, false, "");
    auto own = LogOn(id);
    const long other = area_->CreateUser({}, "Hal", "hal", "", 0, 0, true, false, false, "");
    auto watcher = LogOn(other);
    // The token expires far in the future and is stored without a revocation time. A value in
    // revoked_at afterwards can therefore come only from the deletion.
    mvtest::Sql(Main(),
                "insert into refresh_tokens (token_hash, client_id, issued_at, "
                "expires_at) values ('h', " +
                    std::to_string(id) + ", 1, 99999999999)");
    area_->DeleteUser(id);
    EXPECT_TRUE(own->Closed());
    EXPECT_FALSE(watcher->Closed());
    EXPECT_EQ(users_.GetClient(id).id, -1);
    EXPECT_NE(mvtest::One(Main(), "select revoked_at from refresh_tokens where token_hash = 'h'"),
              "NULL");
    const json notice = mvtest::LastFrame(*watcher, "contact_list");
    EXPECT_EQ(notice["members"][0]["id"], id);
    EXPECT_EQ(notice["members"][0]["deleted"], 1);
}

TEST_F(DirectoryTest, JoiningByTagOnlyWithAPasswordOfALiveOrdinaryGroup) {
    const long id = area_->CreateUser({}, "Ivy", "ivy", "", 0, 0, true, false, false, "");
    area_->CreateGroup(0, "Club", "club", "club-pw", false, "", 0, nullptr);
    area_->CreateGroup(0, "Open", "open", "", false, "", 0, nullptr);
    const long gone = area_->CreateGroup(0, "Gone", "gone", "gone-pw", false, "", 0, nullptr);
    area_->DeleteGroup(gone);
    EXPECT_TRUE(Auth::IsPasswordHash(
        mvtest::One(Main(), "select password from groups where tag = 'club'")));
    auto s = LogOn(id);
    struct Case {
        const char* name;
        const char* tag;
        const char* password;
        int result;  // 0: no answer
    };
    // Answer 5 stands for a password that does not admit, 2 for a group that cannot be joined by
    // tag at all. The right password comes before "already a member", which needs the membership
    // it creates. A group without a password is closed to joining, even when the request's
    // password is empty too, and a personal list is found under its owner's login as tag.
    const Case kCases[] = {
        {"wrong password", "club", "nope", 5},      {"right password", "club", "club-pw", 1},
        {"already a member", "club", "club-pw", 0}, {"a group without a password", "open", "", 5},
        {"the base group", "main", "", 2},          {"a personal contact list", "ivy", "", 2},
        {"a deleted group", "gone", "gone-pw", 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->Take();
        const size_t before = Count(*s, "group_update_response");
        area_->UpdateGroup(
            s, Proto::GROUP_UPDATE_REQUEST::Command(Proto::GROUP_UPDATE_REQUEST::Action::Join,
                                                    Proto::Group(c.tag, c.password)));
        // Silence cannot be waited for, so a second request that must be answered is sent behind
        // the first. Had the first given an answer, it would stand at position before and the
        // count would be two higher. The expected 5 also shows that the password is checked before
        // membership: a member with a wrong one is still refused.
        if (c.result == 0) {
            // The pool answers in order: a later request's answer shows this one gave none.
            area_->UpdateGroup(
                s, Proto::GROUP_UPDATE_REQUEST::Command(Proto::GROUP_UPDATE_REQUEST::Action::Join,
                                                        Proto::Group("club", "nope")));
            EXPECT_EQ(WaitFrame(*s, "group_update_response", before)["result"], 5);
            EXPECT_EQ(Count(*s, "group_update_response"), before + 1);
            continue;
        }
        EXPECT_EQ(WaitFrame(*s, "group_update_response", before)["result"], c.result);
    }
    EXPECT_EQ(mvtest::One(Main(),
                          "select count(*) from client_groups cg join groups g on g.id = "
                          "cg.group_id where g.tag = 'club'"),
              "1");
}

TEST_F(DirectoryTest, GroupPasswordsLiveOnlyInTheDatabaseAndClearTextIsHashedOnUse) {
    // Inserted with plain SQL because a group made by the directory has its password hashed at
    // once. This row stands for one whose password is still in clear text.
    mvtest::Sql(Main(),
                "insert into groups (id, parent_id, tag, name, password, grants) values "
                "(40, 1, 'old', 'Old', 'old-pw', 0)");
    const long club = area_->CreateGroup(0, "Club", "club", "club-pw", false, "", 0, nullptr);
    const long id = area_->CreateUser({Proto::Group(1), Proto::Group(club)}, "Jo", "jo", "", 0, 0,
                                      true, false, false, "");
    auto s = LogOn(id);
    // Neither the user list nor the logged-on entry holds a group's password hash.
    for (const auto& g : users_.GetClient(id).groups) EXPECT_EQ(g.password, "") << g.id;
    for (const auto& g : area_->GetUserGroups(id)) EXPECT_EQ(g.password, "") << g.id;
    for (const auto& g : clients_.GetGroups(s)) EXPECT_EQ(g.password, "") << g.id;

    struct Case {
        const char* name;
        const char* password;
        int result;
        bool hashed;  // the stored password afterwards
    };
    // The wrong password has to come first, while the row is still in clear text; after the
    // successful join there is nothing left to convert. Verification holds after both cases, so
    // the check accepts a stored clear text as well as a hash.
    const Case kCases[] = {
        {"a wrong password leaves the clear text", "nope", 5, false},
        {"a successful join hashes it", "old-pw", 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const size_t before = Count(*s, "group_update_response");
        area_->UpdateGroup(
            s, Proto::GROUP_UPDATE_REQUEST::Command(Proto::GROUP_UPDATE_REQUEST::Action::Join,
                                                    Proto::Group("old", c.password)));
        EXPECT_EQ(WaitFrame(*s, "group_update_response", before)["result"], c.result);
        const std::string stored = mvtest::One(Main(), "select password from groups where id = 40");
        EXPECT_EQ(Auth::IsPasswordHash(stored), c.hashed) << stored;
        EXPECT_TRUE(Auth::VerifyPassword(stored, "old-pw"));
    }
    // Checked again after the join, because joining reads the group's stored password and then
    // adds the group to the user: the one must not travel along with the other.
    for (const auto& g : users_.GetClient(id).groups) EXPECT_EQ(g.password, "") << g.id;
}

TEST_F(DirectoryTest, EditingAGroupThatIsNotThereWritesAndSendsNothing) {
    const long gone = area_->CreateGroup(0, "Gone", "gone", "", false, "", 0, nullptr);
    area_->DeleteGroup(gone);
    // The session belongs to a member of the base group, who sees everyone, so a group change sent
    // out by mistake would show up here.
    auto s =
        LogOn(area_->CreateUser({Proto::Group(1)}, "Kit", "kit", "", 0, 0, true, false, false, ""));
    struct Case {
        const char* name;
        long id;
    };
    const Case kCases[] = {{"a deleted group", gone}, {"an unknown id", 9999}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->Take();
        EXPECT_EQ(area_->EditGroup(c.id, -1, "Renamed", "renamed", -1, "", -1, "", nullptr),
                  Processor::EditResult::NotFound);
        EXPECT_EQ(s->Take(), std::vector<std::string>{});
    }
    // Deleting a group leaves its row in the table, so an update by id alone would still find and
    // rename it. The edit has to look at whether the group is live, not just whether the row
    // exists.
    EXPECT_EQ(mvtest::One(Main(), "select name || '|' || tag from groups where id = " +
                                      std::to_string(gone)),
              "Gone|gone");
    EXPECT_EQ(mvtest::One(Main(), "select count(*) from groups where id = 9999"), "0");
}

// A contact list carries at most 8 MiB of avatars. Four avatars of 3 MiB: two fit, the members
// after them carry only their avatar's digest, so that the client knows it lacks an avatar.
TEST_F(DirectoryTest, MembersBeyondTheAvatarBudgetCarryTheirAvatarHash) {
    constexpr size_t kAvatarBytes = 3 * 1024 * 1024;
    std::vector<long> ids;
    std::vector<std::string> hashes;
    for (const char c : {'a', 'b', 'c', 'd'}) {
        const long id = area_->CreateUser({Proto::Group(1)}, std::string("Av ") + c,
                                          std::string("av-") + c, "", 0, 0, true, false, false, "");
        // Builds the 3 MiB avatar inside the database, so the statement itself stays short. The
        // hex text of a zero blob has two characters per byte, so half of 3145728 bytes gives the
        // full length, and each '0' is then replaced by the user's letter.
        mvtest::Sql(Main(), "update clients set avatar = replace(hex(zeroblob(" +
                                std::to_string(kAvatarBytes / 2) + ")), '0', '" + c +
                                "') where id = " + std::to_string(id));
        ids.push_back(id);
        hashes.push_back(Processor::AvatarHash(std::string(kAvatarBytes, c)));
    }
    auto s =
        LogOn(area_->CreateUser({Proto::Group(1)}, "Zed", "zed", "", 0, 0, true, false, false, ""));
    // What the last lists sent carry of each avatar user: "avatar" (with its hash), "hash" only,
    // or "none".
    const auto carried = [&] {
        // A user who appears in no list stays "missing", which differs from "none", a member sent
        // with neither avatar nor hash. Taking the frames also empties the record for the next
        // case.
        std::vector<std::string> out(ids.size(), "missing");
        for (const std::string& text : s->Take()) {
            const json f = json::parse(text);
            if (!f.contains("contact_list")) continue;
            for (const json& m : f["contact_list"]["members"]) {
                const auto at = std::find(ids.begin(), ids.end(), m["id"].get<int64_t>());
                if (at == ids.end()) continue;
                const size_t i = static_cast<size_t>(at - ids.begin());
                const std::string hash = m.value("avatar_hash", "");
                if (!hash.empty()) {
                    EXPECT_EQ(hash, hashes[i]) << i;
                }
                if (m.contains("avatar")) {
                    EXPECT_EQ(m["avatar"].get<std::string>().size(), kAvatarBytes) << i;
                    out[i] = hash.empty() ? "avatar without hash" : "avatar";
                } else {
                    out[i] = hash.empty() ? "none" : "hash";
                }
            }
        }
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<size_t> known;  // avatars the client holds
        V expected;
    };
    // The budget is spent in member order. Two avatars make 6 MiB and a third would make 9, so c
    // and d carry a hash. An avatar the client holds is not sent and costs nothing: holding a
    // leaves room for b and c, while holding d changes nothing for the first three.
    const Case kCases[] = {
        {"nothing held", {}, V{"avatar", "avatar", "hash", "hash"}},
        {"one held within the budget frees room", {0}, V{"none", "avatar", "avatar", "hash"}},
        {"one held beyond the budget", {3}, V{"avatar", "avatar", "hash", "none"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Proto::AvatarHashes known;
        for (const size_t i : c.known) known.emplace(ids[i], hashes[i]);
        s->Take();
        area_->SearchContact(
            s, Proto::SEARCH_CONTACT::Command(Proto::SEARCH_CONTACT::kFullListQuery, known));
        EXPECT_EQ(carried(), c.expected);
    }
    SCOPED_TRACE("the refresh of every list");
    s->Take();
    // The refresh goes out unasked, with no word from the client about the avatars it holds, so
    // the result equals the case with nothing held.
    area_->RefreshContactLists();
    EXPECT_EQ(carried(), (V{"avatar", "avatar", "hash", "hash"}));
}

// The full list the core sends (after a logon, a contact added, an edit) is, byte for byte, the
// one a client gets when it asks with the full-list query: deleted users included, held
// avatars left out.
TEST_F(DirectoryTest, TheFullListSentIsTheOneAClientAsksFor) {
    const long kept =
        area_->CreateUser({Proto::Group(1)}, "Kept", "kept", "", 0, 0, true, false, false, "");
    const long gone =
        area_->CreateUser({Proto::Group(1)}, "Gone", "gone", "", 0, 0, true, false, false, "");
    mvtest::Sql(Main(), "update clients set avatar = 'pic' where id = " + std::to_string(kept));
    // Deleted, still in the viewer's group.
    mvtest::Sql(Main(), "update clients set deleted = 1 where id = " + std::to_string(gone));
    auto s =
        LogOn(area_->CreateUser({Proto::Group(1)}, "Me", "me", "", 0, 0, true, false, false, ""));
    struct Case {
        const char* name;
        Proto::AvatarHashes held;
        bool avatarSent;
    };
    const Case kCases[] = {
        {"nothing held", {}, true},
        {"the avatar held", {{kept, Processor::AvatarHash("pic")}}, false},
        {"an older avatar held", {{kept, std::string(64, '0')}}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->Take();
        area_->SendContactList(s, c.held);
        const std::vector<std::string> sent = s->Take();
        area_->SearchContact(
            s, Proto::SEARCH_CONTACT::Command(Proto::SEARCH_CONTACT::kFullListQuery, c.held));
        // Compares the raw texts, so the order of members and keys counts too. Both senders have
        // to build the list the same way, and a change made to one of them alone shows up here.
        EXPECT_EQ(s->Take(), sent);
        ASSERT_EQ(sent.size(), 1u);
        const json list = json::parse(sent[0]);
        std::map<int64_t, json> members;
        for (const json& m : list["contact_list"]["members"]) members[m["id"].get<int64_t>()] = m;
        // Fatal on purpose: indexing the map with an absent id would insert an empty entry, and
        // the following check would then judge that instead of a member.
        ASSERT_EQ(members.count(gone), 1u);
        EXPECT_EQ(members[gone]["deleted"], 1);
        ASSERT_EQ(members.count(kept), 1u);
        EXPECT_EQ(members[kept].contains("avatar"), c.avatarSent);
    }
}

TEST_F(DirectoryTest, ARestrictedUserReachesOnlyHisSubtree) {
    const auto [inside, outside, me] = RestrictedUsers();
    auto s = LogOn(me);
    const std::string privateGroup = mvtest::One(
        Main(), "select id from groups where grants = 2 and owner_id = " + std::to_string(me));
    // The user outside is tried first and must leave no trace. The rows below then hold just the
    // owner of the list, who is a member of it himself, and the user inside his subtree.
    area_->UpdateContacts(
        s, Proto::CONTACTS_UPDATE::Command(Proto::CONTACTS_UPDATE::Action::Add, outside));
    area_->UpdateContacts(
        s, Proto::CONTACTS_UPDATE::Command(Proto::CONTACTS_UPDATE::Action::Add, inside));
    EXPECT_EQ(mvtest::Rows(Main(), "select client_id from client_groups where group_id = " +
                                       privateGroup + " order by id"),
              (std::vector<std::string>{std::to_string(me), std::to_string(inside)}));
    s->Take();
    area_->SearchContact(s, Proto::SEARCH_CONTACT::Command(""));
    const json list = mvtest::LastFrame(*s, "contact_list");
    std::vector<int64_t> ids;
    for (const auto& m : list["members"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<int64_t>{inside, me}));
}

TEST_F(DirectoryTest, PresenceAndReachFollowTheContactList) {
    const auto [inside, outside, me] = RestrictedUsers();
    auto mine = LogOn(me);
    auto theirs = LogOn(outside);
    // Counts the presence frames and empties the record in the same step. The two calls before
    // each change are made for that second effect, so frames of an earlier case are not counted
    // again.
    const auto told = [](mvtest::RecordingSession& s) {
        int n = 0;
        for (const auto& f : s.Take()) n += f.rfind("{\"change_contact_state\":", 0) == 0;
        return n;
    };
    struct Case {
        const char* name;
        int64_t user;
        bool mineTold;  // the restricted user's session: told, and may reach
    };
    const Case kCases[] = {
        {"a user below my limited group", inside, true},
        {"a user outside my view", outside, false},
        {"myself", me, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        told(*mine);
        told(*theirs);
        area_->SendChangeContactState(c.user, true);
        EXPECT_EQ(told(*mine), c.mineTold ? 1 : 0);
        EXPECT_EQ(told(*theirs), 1) << "the base group sees everyone";
        // Presence and reach must agree: whoever is told of a user's state may also reach him, and
        // a user outside the view is neither shown nor reachable.
        EXPECT_EQ(area_->MaySee(me, clients_.GetGroups(mine), c.user), c.mineTold);
        EXPECT_TRUE(area_->MaySee(outside, clients_.GetGroups(theirs), c.user));
    }
}

// The administration API checks the owner count before it calls the core; two such calls can
// both pass that check at once. The directory itself keeps the last owner: here both calls reach
// it, one after the other, as they do when their checks interleave.
TEST_F(DirectoryTest, TheDirectoryKeepsTheLastOwnerWhateverTheCallerChecked) {
    const auto owner = [&](const char* login) {
        return area_->CreateUserWithProfile({}, login, login, "pw-12345678", 0, 0, kOwnerBits | 0x1,
                                            Processor::UserProfile{});
    };
    const auto grantsOf = [&](long id) {
        // The deletion mark may be null in the row, and joining a null into the text would make
        // the whole result null, hence the fallback to 0.
        return mvtest::One(Main(),
                           "select grants || '|' || coalesce(deleted, 0) from clients "
                           "where id = " +
                               std::to_string(id));
    };
    // The last number, 0x1, replaces the grants and so removes the owner bits. Other edits in
    // these tests pass -1 there, which leaves the grants as they are.
    const auto demote = [&](long id) {
        area_->EditUser(id, {}, "", "", "", -1, -1, -1, -1, -1, "", "", "", "", "", "", "", "", "",
                        false, false, false, false, false, false, false, false, 0x1, false);
    };
    const long a = owner("owner-a"), b = owner("owner-b"), c = owner("owner-c");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    const std::string owned = std::to_string(kOwnerBits | 0x1) + "|0";

    demote(a);
    EXPECT_EQ(grantsOf(a), "1|0");
    // The deleted owner's row keeps its rights bits and gains the deletion mark. The count of
    // owners therefore has to skip deleted rows; if b still counted, c would not be seen as the
    // last one and could be demoted.
    area_->DeleteUser(b);
    EXPECT_EQ(grantsOf(b), std::to_string(kOwnerBits | 0x1) + "|1") << "one owner is left";
    demote(c);
    EXPECT_EQ(grantsOf(c), owned) << "the last owner keeps the rights";
    area_->DeleteUser(c);
    EXPECT_EQ(grantsOf(c), owned) << "the last owner is not deleted";
    EXPECT_EQ(users_.GetClient(c).grants, kOwnerBits | 0x1);

    // A server without any owner (before its set-up) still edits and deletes other users.
    mvtest::Sql(Main(), "update clients set grants = 1 where id = " + std::to_string(c));
    const long plain =
        area_->CreateUser({}, "Plain", "plain", "pw-12345678", 0, 0, true, false, false, "");
    demote(plain);
    area_->EditUser(plain, {}, "Plainer", "", "", -1, -1, -1, -1, -1, "", "", "", "", "", "", "",
                    "", "", false, false, false, false, false, false, false, false, -1, false);
    EXPECT_EQ(mvtest::One(Main(), "select name from clients where id = " + std::to_string(plain)),
              "Plainer");
    area_->DeleteUser(plain);
    EXPECT_EQ(users_.GetClient(plain).id, -1);
}

// The directory stores a setting and hands it to the core: the settings the core then holds
// (here the recording hooks, which take each change as the core does) and the form of the lists
// the directory sends next both follow it.
TEST_F(DirectoryTest, AStoredSettingReachesTheCoreAndTheLists) {
    using Setting = Processor::DirectorySetting;
    using Changes = std::vector<mvtest::RecordingDirectoryHooks::SettingChange>;
    const long id =
        area_->CreateUser({Proto::Group(1)}, "Kim", "kim", "", 0, 0, true, false, false, "");
    auto s = std::make_shared<mvtest::RecordingSession>(mvtest::SessionOptions{});
    clients_.AddClient(s, Proto::MemberType::User, "kim", "Kim", id, area_->GetUserGroups(id), 1, 1,
                       0, "", "", "");
    const auto lastList = [&] {
        Proto::CONTACT_LIST::Command list;
        // Parses each contact list in turn into the same object, so the last one sent is what
        // remains. Without a list the object keeps its defaults, so callers use it only when one
        // is expected.
        for (const std::string& f : s->Written()) {
            if (f.rfind("{\"contact_list\":", 0) == 0) {
                EXPECT_TRUE(list.Parse(f)) << f;
            }
        }
        return list;
    };
    struct Case {
        const char* name;
        const char* key;
        const char* stored;  // the enterprise row; null: nothing stored
        bool sortByNumber;
        bool allowRegister;
        bool showNumbers;
        bool listsSent;
        Changes handedOver;  // every setting change the core was handed so far
    };
    // Settings build up from case to case: the flags and the changes handed over include those of
    // the cases above, so the order is fixed. An unknown key changes nothing and is not handed on.
    // Allowing registration does not alter how a list looks, so no list is sent for it, unlike the
    // sort order and the numbers.
    const Case kCases[] = {
        {"unknown key", "xyz", nullptr, false, false, false, false, {}},
        {"registration",
         "aroc",
         "allow_register_on_client",
         false,
         true,
         false,
         false,
         {{Setting::AllowRegisterOnClient, true}}},
        {"sort by number",
         "ust",
         "users_sort_type",
         true,
         true,
         false,
         true,
         {{Setting::AllowRegisterOnClient, true}, {Setting::UsersSortType, true}}},
        {"numbers shown",
         "snocl",
         "show_number_on_contact_list",
         true,
         true,
         true,
         true,
         {{Setting::AllowRegisterOnClient, true},
          {Setting::UsersSortType, true},
          {Setting::ShowNumberOnContactList, true}}},
    };
    ASSERT_FALSE(hooks_.Settings().allowRegisterOnClient);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->Take();
        area_->ChangeUserSetting(c.key, "1");
        if (c.stored) {
            EXPECT_EQ(
                mvtest::One(Main(), std::string("select value from enterprise where key = '") +
                                        c.stored + "'"),
                "1");
        }
        const Processor::DirectorySettings settings = hooks_.Settings();
        EXPECT_EQ(settings.usersSortType, c.sortByNumber);
        EXPECT_EQ(settings.allowRegisterOnClient, c.allowRegister);
        EXPECT_EQ(hooks_.SettingChanges(), c.handedOver);
        EXPECT_EQ(settings.showNumberOnContactList, c.showNumbers);
        EXPECT_EQ(Count(*s, "contact_list") > 0, c.listsSent);
        if (c.listsSent) {
            const Proto::CONTACT_LIST::Command list = lastList();
            EXPECT_EQ(list.sort_type, c.sortByNumber ? Proto::CONTACT_LIST::SortType::ByNumber
                                                     : Proto::CONTACT_LIST::SortType::ByName);
            EXPECT_EQ(list.show_numbers, c.showNumbers);
        }
    }
}

// Checks the core's own side: the settings it reports after the directory hands it a change.
class DirectorySettingsCoreTest : public mvtest::CoreFixture {
protected:
    DirectorySettingsCoreTest() : CoreFixture({.start = true}) {}
};

TEST_F(DirectorySettingsCoreTest, TheCoreTakesEachSettingTheDirectoryStores) {
    struct Case {
        const char* key;
        bool sortByNumber;
        bool allowRegister;
        bool showNumbers;
    };
    // Again cumulative: a key sets its own value to true and the earlier ones stay, so the last
    // row has all three on.
    const Case kCases[] = {
        {"xyz", false, false, false},
        {"aroc", false, true, false},
        {"ust", true, true, false},
        {"snocl", true, true, true},
    };
    ASSERT_FALSE(Processor::ProcessorPeer::Settings(*core_).allowRegisterOnClient);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        core_->ChangeUserSetting(c.key, "1");
        const auto settings = Processor::ProcessorPeer::Settings(*core_);
        EXPECT_EQ(settings.usersSortType, c.sortByNumber);
        EXPECT_EQ(settings.allowRegisterOnClient, c.allowRegister);
        // The core's own getter must agree with the settings read through the peer, or one of them
        // would be reading a stale copy.
        EXPECT_EQ(core_->GetAllowRegisterOnClient(), c.allowRegister);
        EXPECT_EQ(settings.showNumberOnContactList, c.showNumbers);
    }
}

}  // namespace
