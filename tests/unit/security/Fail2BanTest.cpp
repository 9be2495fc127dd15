/*
 * Checks that five failures of one address and interface type within 300 seconds ban that pair,
 * and that the ban holds both in memory and in an SQLite file. A test gets an instance from Make,
 * feeds it failures or attempts, and compares what CheckBanned answers with what Rows or a plain
 * query finds in the file. Time stands still unless a test assigns now_, so window edges are
 * exact. Tests that loop over cases delete the database before starting an instance, because a ban
 * stored by one case would be loaded by the next.
 */
#include "security/Fail2Ban.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "support/LogCapture.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

using Security::BanStatus;
using Security::Fail2Ban;
using Security::InterfaceType;

// Stored as 1 in the interface_type column, which is the middle number in the strings Rows
// returns.
constexpr auto kClient = InterfaceType::ClientApplication;

class Fail2BanTest : public ::testing::Test {
protected:
    // A started instance on the test's security.db whose clock reads now_.
    std::unique_ptr<Fail2Ban> Make(bool enabled = true) {
        // The clock lambda holds this, so the instance must not outlive the fixture. It reads now_
        // at each call, which lets a test move time under an instance that is already running.
        auto f = std::make_unique<Fail2Ban>();
        f->SetClock([this] { return now_; });
        f->Start(dbPath_, enabled);
        return f;
    }

    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        db::connection conn(db::dbms::sqlite, dbPath_);
        db::query q(conn);
        q.prepare("select address, interface_type, status from bans order by id");
        while (q.step()) {
            rows.push_back(q.get_string(0) + "/" + std::to_string(q.get_int32(1)) + "/" +
                           std::to_string(q.get_int32(2)));
        }
        return rows;
    }

    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialized in order of
    // declaration.
    std::string dbPath_ = dir_.File("security.db");
    int64_t now_ = 1'000'000;
};

TEST_F(Fail2BanTest, FailuresWithinTheWindowBan) {
    struct Case {
        const char* name;
        std::vector<int64_t> offsets;
        bool banned;
    };
    // The window includes its far edge. With the fifth failure at 300 the one at 0 still counts
    // and makes five; at 301 it has dropped out and four remain.
    const Case kCases[] = {
        {"five within 300 s, the oldest exactly 300 s old", {0, 75, 150, 225, 300}, true},
        {"the first has left the window", {0, 75, 150, 225, 301}, false},
        {"four, then a fifth six minutes later", {0, 1, 2, 3, 363}, false},
        {"four only", {0, 1, 2, 3}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dbPath_);
        auto f = Make();
        // Each failure is stamped with the time set just before it. The next case sets the clock
        // back, which is harmless because its new instance has no earlier failures.
        for (int64_t offset : c.offsets) {
            now_ = 1'000'000 + offset;
            f->AddFail("192.0.2.10", kClient);
        }
        EXPECT_EQ(f->CheckBanned("192.0.2.10", kClient), c.banned);
        EXPECT_FALSE(f->CheckBanned("192.0.2.11", kClient));
        // Failures short of a ban leave no row; only the ban itself is stored.
        EXPECT_EQ(Rows().size(), c.banned ? 1u : 0u);
    }
}

TEST_F(Fail2BanTest, BanIsStoredAndSurvivesARestart) {
    {
        // The inner block destroys the first instance before the file is read and loaded again, so
        // the second one can know of the ban only from the database.
        auto f = Make();
        for (int i = 0; i < 5; ++i) f->AddFail("198.51.100.4", kClient);
        // Further failures of a banned pair add no second record.
        for (int i = 0; i < 5; ++i) f->AddFail("198.51.100.4", kClient);
        EXPECT_TRUE(f->CheckBanned("198.51.100.4", kClient));
    }
    EXPECT_EQ(Rows(), std::vector<std::string>{"198.51.100.4/1/1"});
    auto again = Make();
    EXPECT_TRUE(again->CheckBanned("198.51.100.4", kClient));
    EXPECT_NE(logs_.System().find("Fail2Ban::Loaded: 1 bans"), std::string::npos);
    EXPECT_NE(logs_.Error().find("Fail2Ban::Banned: 198.51.100.4, interface: ClientApplication"),
              std::string::npos);
}

TEST_F(Fail2BanTest, InterfaceTypesCountSeparately) {
    auto f = Make();
    // Six failures in all, but three for each interface, so neither reaches five. Two more for API
    // make five there while the client count stays at three.
    for (int i = 0; i < 3; ++i) f->AddFail("203.0.113.9", kClient);
    for (int i = 0; i < 3; ++i) f->AddFail("203.0.113.9", InterfaceType::API);
    EXPECT_FALSE(f->CheckBanned("203.0.113.9", kClient));
    EXPECT_FALSE(f->CheckBanned("203.0.113.9", InterfaceType::API));
    for (int i = 0; i < 2; ++i) f->AddFail("203.0.113.9", InterfaceType::API);
    EXPECT_TRUE(f->CheckBanned("203.0.113.9", InterfaceType::API));
    EXPECT_FALSE(f->CheckBanned("203.0.113.9", kClient));
}

TEST_F(Fail2BanTest, MappedIPv6AndIPv4AreOnePeer) {
    auto f = Make();
    // Five spellings with one failure each. The ban comes only if all five land on the same key; a
    // single form counted apart would leave four. The row holds the plain IPv4 form.
    const char* forms[] = {"10.1.2.3", "::ffff:10.1.2.3", "::FFFF:10.1.2.3", "[::ffff:10.1.2.3]",
                           "10.1.2.3"};
    for (const char* address : forms) f->AddFail(address, kClient);
    EXPECT_TRUE(f->CheckBanned("10.1.2.3", kClient));
    EXPECT_TRUE(f->CheckBanned("::ffff:10.1.2.3", kClient));
    EXPECT_EQ(Rows(), std::vector<std::string>{"10.1.2.3/1/1"});
}

TEST_F(Fail2BanTest, NormalizeAddress) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The hexadecimal groups c000:201 are the bytes c0 00 02 01, which is 192.0.2.1. Brackets are
    // dropped, IPv6 is lowercased and its zeros are shortened, and text that is no address comes
    // back unchanged, the empty string included.
    const Case kCases[] = {{"192.0.2.1", "192.0.2.1"},
                           {"::ffff:192.0.2.1", "192.0.2.1"},
                           {"::ffff:c000:201", "192.0.2.1"},
                           {"[::1]", "::1"},
                           {"2001:DB8:0:0::1", "2001:db8::1"},
                           {"not an address", "not an address"},
                           {"", ""}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Fail2Ban::NormalizeAddress(c.in), c.out);
    }
}

TEST_F(Fail2BanTest, ProtectedPairIsNeverBanned) {
    auto f = Make();
    f->Protect("192.0.2.50", kClient);
    // Taken after Protect, so the later comparison covers the six failures alone.
    const std::string before = logs_.Error();
    for (int i = 0; i < 6; ++i) f->AddFail("192.0.2.50", kClient);
    EXPECT_FALSE(f->CheckBanned("192.0.2.50", kClient));
    EXPECT_EQ(logs_.Error(), before);  // protected failures are neither counted nor logged
    // The protection is itself a stored record, with status 2 where a ban has 1.
    EXPECT_EQ(Rows(), std::vector<std::string>{"192.0.2.50/1/2"});
}

TEST_F(Fail2BanTest, UnprotectRemovesTheRecordAndBansNobody) {
    auto f = Make();
    f->Protect("192.0.2.60", kClient);
    f->Unprotect("192.0.2.60", kClient);
    EXPECT_FALSE(f->CheckBanned("192.0.2.60", kClient));
    EXPECT_TRUE(Rows().empty());

    // A banned pair that was protected and then unprotected is not banned either: the record is
    // gone. A banned pair that was never protected stays banned.
    for (int i = 0; i < 5; ++i) f->AddFail("192.0.2.61", kClient);
    for (int i = 0; i < 5; ++i) f->AddFail("192.0.2.62", kClient);
    // Protect takes over the existing ban, so the Unprotect that follows finds a protection to
    // remove. For the .62 address Unprotect finds a ban and must leave it, or it would work as a
    // second Unban.
    f->Protect("192.0.2.61", kClient);
    f->Unprotect("192.0.2.61", kClient);
    f->Unprotect("192.0.2.62", kClient);
    EXPECT_FALSE(f->CheckBanned("192.0.2.61", kClient));
    EXPECT_TRUE(f->CheckBanned("192.0.2.62", kClient));
    EXPECT_EQ(Rows(), std::vector<std::string>{"192.0.2.62/1/1"});

    // Once the record is gone the pair is counted afresh.
    for (int i = 0; i < 5; ++i) f->AddFail("192.0.2.61", kClient);
    EXPECT_TRUE(f->CheckBanned("192.0.2.61", kClient));
}

TEST_F(Fail2BanTest, UnbanRemovesRecordAndRows) {
    auto f = Make();
    // The failures arrive in mapped form and the ban is lifted by the plain one, so Unban has to
    // reach the same key.
    for (int i = 0; i < 5; ++i) f->AddFail("::ffff:192.0.2.70", kClient);
    f->Unban("192.0.2.70", kClient);
    EXPECT_FALSE(f->CheckBanned("192.0.2.70", kClient));
    EXPECT_TRUE(Rows().empty());
    // A second instance loads from the file, which proves that the ban is gone from there and not
    // just from the first one's memory.
    auto again = Make();
    EXPECT_FALSE(again->CheckBanned("192.0.2.70", kClient));
}

TEST_F(Fail2BanTest, DisabledTouchesNoFile) {
    auto f = Make(false);
    for (int i = 0; i < 10; ++i) f->AddFail("192.0.2.80", kClient);
    // Protect would normally write a row at once, so it too must do nothing here for the file to
    // stay absent.
    f->Protect("192.0.2.81", kClient);
    EXPECT_FALSE(f->CheckBanned("192.0.2.80", kClient));
    EXPECT_FALSE(std::filesystem::exists(dbPath_));
    EXPECT_NE(logs_.System().find("Fail2Ban disabled"), std::string::npos);
}

TEST_F(Fail2BanTest, ExistingVersionIsLeftAlone) {
    {
        db::connection conn(db::dbms::sqlite, dbPath_);
        db::query q(conn);
        q.prepare("create table db_version (db_version text)");
        q.step();
        q.prepare("insert into db_version values ('1.0')");
        q.step();
    }
    // The temporary is destroyed at the end of this statement, so the schema is inspected once the
    // instance is gone.
    Make();
    db::connection conn(db::dbms::sqlite, dbPath_);
    db::query q(conn);
    // Joins the names of all schema objects into one string, so a bans table or index added by the
    // start would show up beside db_version.
    q.prepare("select group_concat(name) from sqlite_master");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_string(0), "db_version");
}

// A database in any earlier state keeps and loads its stored bans; the missing pieces of the
// schema are made around them, and a start that cannot read the bans says so.
TEST_F(Fail2BanTest, StoredBansLoadWhateverTheSchemaLacks) {
    const std::string bans =
        "CREATE TABLE \"bans\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"dt\" "
        "integer, \"address\" TEXT NOT NULL, \"interface_type\" INTEGER, \"status\" integer);"
        "insert into bans (dt, address, interface_type, status) values (1, '192.0.2.9', 1, 1);";
    struct Case {
        const char* name;
        std::string script;
        bool banned;
        const char* line;  // in the log
    };
    // In the first three cases no version is recorded, so the start completes the schema around
    // the stored row. In the last, a version is present and the tables are left as they are, which
    // leaves no bans to read.
    const Case kCases[] = {
        {"bans without a version table", bans, true, "Fail2Ban started"},
        {"bans and an empty version table", bans + "create table db_version (db_version text);",
         true, "Fail2Ban started"},
        {"bans and their index, no version",
         bans + "CREATE INDEX `bans_index` ON `bans` (`address`, `interface_type`);", true,
         "Fail2Ban started"},
        {"a version but no bans table",
         "create table db_version (db_version text); insert into db_version values ('1.0');",
         false, "Fail2Ban started without its stored bans"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dbPath_);
        mvtest::RunCommand("sqlite3 " + dbPath_ + " \"" + c.script + "\"");
        logs_.Take();
        auto f = Make();
        // No failure is added in this test, so a ban can come only from the stored row.
        EXPECT_EQ(f->CheckBanned("192.0.2.9", kClient), c.banned);
        EXPECT_TRUE(logs_.Contains(c.line)) << logs_.Text();
        if (c.banned) {
            // "Fail2Ban started" is also the beginning of the message for a start without stored
            // bans, so finding it is not enough; the longer message has to be ruled out as well.
            EXPECT_FALSE(logs_.Contains("without")) << logs_.Text();
            EXPECT_EQ(Rows(), (std::vector<std::string>{"192.0.2.9/1/1"}));
            db::connection conn(db::dbms::sqlite, dbPath_);
            db::query q(conn);
            q.prepare("select db_version from db_version");
            ASSERT_TRUE(q.step());
            EXPECT_EQ(q.get_string(0), "2.2.250525");
        }
    }
}

TEST_F(Fail2BanTest, NewDatabaseGetsTablesAndVersion) {
    Make();
    db::connection conn(db::dbms::sqlite, dbPath_);
    db::query q(conn);
    q.prepare(
        "select name from sqlite_master where name in ('bans', 'bans_index', 'db_version') "
        "order by name");
    std::vector<std::string> names;
    while (q.step()) names.push_back(q.get_string(0));
    EXPECT_EQ(names, (std::vector<std::string>{"bans", "bans_index", "db_version"}));
    q.prepare("select db_version from db_version");
    ASSERT_TRUE(q.step());
    // The same version text is expected for completed older databases in the test above, so a new
    // schema version changes both.
    EXPECT_EQ(q.get_string(0), "2.2.250525");
}

TEST_F(Fail2BanTest, ConcurrentFailuresOfOnePairBanOnce) {
    auto f = Make();
    std::vector<std::thread> threads;
    // Eighty failures where five are enough. Counting, deciding and storing must act as one step,
    // or two threads could both see the fifth failure and write two rows. The threads only read
    // now_, so it needs no lock.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f] {
            for (int i = 0; i < 10; ++i) f->AddFail("192.0.2.99", kClient);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(f->CheckBanned("192.0.2.99", kClient));
    EXPECT_EQ(Rows(), std::vector<std::string>{"192.0.2.99/1/1"});
}

// Scripts of attempts on one or more addresses, in order. B: an attempt begins and is to be
// checked; R: it is refused as banned, unchecked; F / S: one begun attempt ends failed /
// succeeded; a: a failure counted at once (an unknown account); w: the failure window passes;
// x / o: the address is banned / not banned. Spaces only group the steps.
TEST_F(Fail2BanTest, ChecksUnderWayCountTowardTheBan) {
    constexpr const char* kA = "192.0.2.1";
    constexpr const char* kB = "192.0.2.2";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> steps;  // address, script
        bool protectA = false;
    };
    // An attempt is admitted while counted failures plus attempts under way stay below five. After
    // "aaa BB" that is 3 + 2, so R. F turns an attempt into a failure, 4 + 1, still R. S frees a
    // slot without counting, 4 + 0, so B is admitted, and its F is the fifth failure. Attempts
    // under way do not expire: after "aaaa B R w" the four failures are gone but one attempt
    // remains, leaving room for four more.
    const std::vector<Case> kCases = {
        {"sequential guesses", {{kA, "BFBFBFBF o BF x R"}}},
        {"concurrent guesses: five checked, the rest refused before any has failed",
         {{kA, "BBBBB RRR o FFFFF x R"}}},
        {"a success gives its slot back and counts nothing",
         {{kA, "BBBBB R S B R SSSSS o BBBBB R o"}}},
        {"failures counted already leave fewer checks", {{kA, "aaa BB R F R S B F x"}}},
        {"failures that left the window no longer count", {{kA, "aaaa B R w BBBB R FFFFF x"}}},
        {"addresses count apart, in their normal form",
         {{kA, "BBBBB R"},
          {kB, "BBBBB R"},
          {"::ffff:192.0.2.1", "R"},
          {kA, "FFFFF x"},
          {kB, "o SSSSS BBBBB"}}},
        {"a protected pair is never refused", {{kA, "BBBBBBBB FFFFFFFF o B"}}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dbPath_);
        // An earlier case may have moved the clock with a w step.
        now_ = 1'000'000;
        auto f = Make();
        if (c.protectA) f->Protect(kA, kClient);
        for (const auto& [address, script] : c.steps) {
            for (const char* step = script; *step; ++step) {
                SCOPED_TRACE(std::string(address) + " step " + std::to_string(step - script));
                switch (*step) {
                    case ' ':
                        break;
                    case 'B':
                        EXPECT_TRUE(f->TryBeginAttempt(address, kClient));
                        break;
                    case 'R':
                        EXPECT_FALSE(f->TryBeginAttempt(address, kClient));
                        break;
                    case 'F':
                        f->EndAttempt(address, kClient, true);
                        break;
                    case 'S':
                        f->EndAttempt(address, kClient, false);
                        break;
                    case 'a':
                        f->AddFail(address, kClient);
                        break;
                    case 'w':
                        // One second more than the window, because a failure exactly as old as the
                        // window still counts.
                        now_ += Fail2Ban::kFailureWindowSeconds + 1;
                        break;
                    case 'x':
                        EXPECT_TRUE(f->CheckBanned(address, kClient));
                        break;
                    case 'o':
                        EXPECT_FALSE(f->CheckBanned(address, kClient));
                        break;
                    default:
                        FAIL() << "unknown step " << *step;
                }
            }
        }
    }
    // Disabled, nothing is counted and nothing refused.
    auto off = Make(false);
    // Eight attempts begin and none ends, which an enabled instance would refuse from the sixth on
    // for an unprotected pair.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(off->TryBeginAttempt(kA, kClient));
}

TEST_F(Fail2BanTest, RacingAttemptsOfOnePairGetAtMostTheLimitChecked) {
    auto f = Make();
    constexpr int kThreads = 16;
    std::atomic<size_t> begun{0};
    // Holds every thread until all sixteen have arrived, so that the calls overlap as much as
    // possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (f->TryBeginAttempt("192.0.2.77", kClient)) ++begun;
        });
    }
    for (auto& t : threads) t.join();
    // Exactly the limit, not just at most: a race must neither admit a sixth attempt nor turn away
    // one of the first five.
    EXPECT_EQ(begun, Fail2Ban::kFailuresToBan);
    // Ending the admitted attempts as failed brings the count to the limit, which bans the pair
    // and writes one row.
    for (size_t i = 0; i < begun; ++i) f->EndAttempt("192.0.2.77", kClient, true);
    EXPECT_TRUE(f->CheckBanned("192.0.2.77", kClient));
    EXPECT_EQ(Rows(), std::vector<std::string>{"192.0.2.77/1/1"});
}

TEST_F(Fail2BanTest, FailureListIsBounded) {
    auto f = Make();
    // The clock does not move, so a failure that disappears was pushed out by the bound and did
    // not age out of the window.
    for (int i = 0; i < 5000; ++i) {
        f->AddFail("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), kClient);
    }
    // The oldest failures were dropped, the newest kept.
    for (int i = 0; i < 4; ++i) f->AddFail("10.0.0.0", kClient);
    for (int i = 0; i < 4; ++i) f->AddFail("10.0.19.135", kClient);  // number 4999
    EXPECT_FALSE(f->CheckBanned("10.0.0.0", kClient));
    EXPECT_TRUE(f->CheckBanned("10.0.19.135", kClient));
}

TEST_F(Fail2BanTest, FailedWritesAreLoggedAndKeptInMemory) {
    using Step = void (*)(Fail2Ban&);
    struct Case {
        const char* name;
        Step before;  // runs while the bans table still exists
        Step action;
        const char* logged;
        bool banned;
    };
    const auto ban = [](Fail2Ban& f) {
        for (int i = 0; i < 5; ++i) f.AddFail("192.0.2.40", kClient);
    };
    const auto protect = [](Fail2Ban& f) { f.Protect("192.0.2.40", kClient); };
    const auto nothing = [](Fail2Ban&) {};
    // The last field is the answer from memory after the write failed: the action takes effect all
    // the same. A new ban holds, and protecting, unbanning or unprotecting leaves the pair not
    // banned.
    const Case kCases[] = {
        {"ban", nothing, ban, "Fail2Ban: can't store the ban of 192.0.2.40 in", true},
        {"protect a new pair", nothing, protect,
         "Fail2Ban: can't store the protection of 192.0.2.40 in", false},
        {"protect a banned pair", ban, protect,
         "Fail2Ban: can't store the protection of 192.0.2.40 in", false},
        {"unban", ban, [](Fail2Ban& f) { f.Unban("192.0.2.40", kClient); },
         "Fail2Ban: can't remove the record of 192.0.2.40 from", false},
        {"unprotect", protect, [](Fail2Ban& f) { f.Unprotect("192.0.2.40", kClient); },
         "Fail2Ban: can't remove the record of 192.0.2.40 from", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dbPath_);
        auto f = Make();
        c.before(*f);
        {
            // Drops the table behind the running instance through a second connection, so the next
            // write fails although the database itself still opens.
            db::connection conn(db::dbms::sqlite, dbPath_);
            db::query q(conn);
            q.prepare("drop table bans");
            q.step();
        }
        // The preparing step may log a ban of its own. Cutting off the text logged so far leaves
        // only what the action adds.
        const std::string before = logs_.Error();
        c.action(*f);
        const std::string logged = logs_.Error().substr(before.size());
        EXPECT_NE(logged.find(std::string(c.logged) + " \"" + dbPath_ + "\": no such table: bans"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(f->CheckBanned("192.0.2.40", kClient), c.banned);
    }
}

TEST_F(Fail2BanTest, UnopenableDatabaseLeavesChecksWorkingInMemory) {
    // Set before Make. SQLite creates a missing file but not missing folders, so the connection
    // fails, and the five failures must still lead to a ban held in memory.
    dbPath_ = dir_.File("missing/dir/security.db");
    auto f = Make();
    for (int i = 0; i < 5; ++i) f->AddFail("192.0.2.90", kClient);
    EXPECT_TRUE(f->CheckBanned("192.0.2.90", kClient));
    EXPECT_NE(logs_.Error().find("Can't connect to security database"), std::string::npos);
}

}  // namespace
