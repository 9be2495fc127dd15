/*
 * Runs the main database migration on SQLite files and checks the resulting schema, rows, version
 * and log text. A test brings a file to some starting state (no file, the base tables, or a
 * finished database set back to an older version), then migrates it and reads it again by path.
 * Setting back changes only the version row, so the later objects are still there when the steps
 * run again. The fixture holds the path, the temporary folder and the log capture that its helpers
 * and the tests share.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "processor/core/MainDbMigration.h"
#include "support/DbTestUtil.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using mvtest::One;
using mvtest::Rows;
using mvtest::Shell;
using mvtest::Sql;
using Processor::MainDbMigration;

class MainDbMigrationTest : public ::testing::Test {
protected:
    // Builds a new object for each run, so a second run knows only what the file says. The loggers
    // are the ones whose text logs_ gives back, which is how the tests see messages.
    bool Migrate() {
        MainDbMigration m(path_, Common::GetLogger(Common::kSystemLogger),
                          Common::GetLogger(Common::kErrorLogger));
        return m.Run();
    }

    // A database holding only the base tables at the base version.
    void MakeBase() {
        db::connection conn(db::dbms::sqlite, path_);
        std::string error;
        ASSERT_TRUE(MainDbMigration::CreateBaseSchema(conn, error)) << error;
    }

    // A fully migrated database set back to an older version, so that the steps from there run
    // again over objects that already exist.
    void MakeLatestAt(const std::string& version) {
        // The steps must have run once to the end, or the version set below would claim tables
        // that do not exist.
        ASSERT_TRUE(Migrate());
        Sql(path_, "update db_version set db_version = '" + version + "'");
    }

    std::string Version() { return One(path_, "select db_version from db_version"); }

    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    std::string path_ = dir_.File("main.db");
};

TEST_F(MainDbMigrationTest, EmptyFileGetsTheGoldenSchema) {
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Version(), "3.0.261217");
    const std::string golden =
        mvtest::ReadFile(std::string(MV_SOURCE_DIR) + "/tests/unit/processor/core/golden/main.schema");
    // The text is compared as a whole, so a step that changes the schema needs the golden file
    // changed with it.
    EXPECT_EQ(Shell(path_, ".schema"), golden);
    EXPECT_NE(logs_.System().find("Main database updated (path: " + path_ +
                                  ", from: 1.4.180428, to: 3.0.261217)"),
              std::string::npos);
    // The rows the first-run bookkeeping only updates, and the id sequences.
    EXPECT_EQ(Rows(path_,
                   "select key from enterprise where key in ('addr_for_clients', "
                   "'current_version', 'first_run_completed') order by key")
                  .size(),
              3u);
    // A sequence at 0 means no id was handed out yet, so the first user and the first conference
    // get id 1.
    EXPECT_EQ(One(path_, "select seq from sqlite_sequence where name = 'clients'"), "0");
    EXPECT_EQ(One(path_, "select seq from sqlite_sequence where name = 'conferences'"), "0");
    EXPECT_EQ(One(path_, "select value from enterprise where key = 'max_output_bitrate'"), "4096");
}

TEST_F(MainDbMigrationTest, SecondRunChangesNothing) {
    ASSERT_TRUE(Migrate());
    // A dump holds schema and rows alike, so equal text rules out a repeated insert as well as a
    // changed table.
    const std::string dump = Shell(path_, ".dump");
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Shell(path_, ".dump"), dump);
    EXPECT_NE(logs_.System().find("Main database is up to date (path: " + path_ +
                                  ", version: 3.0.261217)"),
              std::string::npos);
}

TEST_F(MainDbMigrationTest, BaseFixtureWithDataIsMigrated) {
    MakeBase();
    // Users 1-3 (3 deleted later by the ladder's own column, so all live now); conference 7 with
    // members 2, 1, 3 in that insertion order; conference 8 with member 3.
    Sql(path_,
        "insert into clients (name, login, password, number) values "
        "('Ann', 'ann', 'x', 101), ('Bob', 'bob', 'y', 102), (NULL, 'cid', 'z', 103)");
    Sql(path_,
        "insert into conferences (id, founder_id, name, tag, type, grants) values "
        "(7, 1, 'Daily', 'daily', 1, 0), (8, 2, 'Other', 'other', 1, 0)");
    // Ranks are counted per conference: members 2, 1, 3 of conference 7 get 1, 2, 3, and member 3
    // of conference 8 starts again at 1.
    Sql(path_,
        "insert into conference_clients (conference_id, client_id) values "
        "(7, 2), (7, 1), (7, 3), (8, 3)");
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Version(), "3.0.261217");

    // Ranks follow the order the members were returned in.
    EXPECT_EQ(Rows(path_,
                   "select conference_id, client_id, rank from conference_clients "
                   "order by id",
                   3),
              (std::vector<std::string>{"7|2|1", "7|1|2", "7|3|3", "8|3|1"}));
    // The main group has NULL grants, so no base group was found: the group-0 memberships of
    // step 13 were removed again and every user keeps only its private group, whose tag is
    // the display name and whose name is the login.
    EXPECT_EQ(Rows(path_,
                   "select id, parent_id, tag, name, grants, owner_id from groups "
                   "order by id",
                   6),
              (std::vector<std::string>{"1|0|main|Основная группа|NULL|0", "2|0|Ann|ann|2|1",
                                        "3|0|Bob|bob|2|2", "4|0||cid|2|3"}));
    // The private groups take the ids after main group 1, so users 1, 2 and 3 own groups 2, 3 and
    // 4. A second row for a user would mean that a group-0 membership was left behind.
    EXPECT_EQ(Rows(path_, "select client_id, group_id from client_groups order by client_id", 2),
              (std::vector<std::string>{"1|2", "2|3", "3|4"}));
    EXPECT_EQ(Rows(path_, "select type from clients"), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(Rows(path_,
                   "select key, value from enterprise where key in ('install_sended', "
                   "'id_range_updated', 'allow_register_on_client', 'use_ipv6', "
                   "'record_path', 'record_mp3') order by key",
                   2),
              (std::vector<std::string>{"allow_register_on_client|1", "id_range_updated|0",
                                        "install_sended|0", "record_mp3|NULL", "record_path|",
                                        "use_ipv6|1"}));
}

TEST_F(MainDbMigrationTest, BitrateStep) {
    struct Case {
        const char* stored;
        const char* after;
    };
    // The step replaces exactly the old value 2048. A chosen 3000 stays, and 2048 followed by a
    // space stays too, because the values are compared as text.
    const Case kCases[] = {{"2048", "4096"}, {"3000", "3000"}, {"2048 ", "2048 "}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stored);
        // All cases use one path, so the file of the previous case has to go first.
        std::filesystem::remove(path_);
        MakeLatestAt("2.2.241013");
        Sql(path_, std::string("update enterprise set value = '") + c.stored +
                       "' where key = 'max_output_bitrate'");
        ASSERT_TRUE(Migrate());
        EXPECT_EQ(One(path_, "select value from enterprise where key = 'max_output_bitrate'"),
                  c.after);
        EXPECT_EQ(Version(), "3.0.261217");
    }
}

TEST_F(MainDbMigrationTest, RerunOverExistingColumnsIsTolerated) {
    MakeLatestAt("2.2.241024");  // re-adds columns position, phone, avatar, ... that exist
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Version(), "3.0.261217");
    // The message proves that the step really ran again, and that a repeated column is logged
    // while the run goes on.
    EXPECT_NE(logs_.System().find("duplicate column name: position"), std::string::npos);
}

TEST_F(MainDbMigrationTest, SecondNameOfVersionContinuesWithStep19) {
    MakeLatestAt("2.1.241024");
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Version(), "3.0.261217");
    // A full run adds one use_ipv6 row, so two rows show that the step was entered again from this
    // version name.
    EXPECT_EQ(One(path_, "select count(*) from enterprise where key = 'use_ipv6'"), "2");
}

TEST_F(MainDbMigrationTest, RepeatedMemberRowsMergeIntoOneAndStayOne) {
    MakeLatestAt("3.0.260810");
    // The first full run already built the unique index, which would refuse the repeated rows
    // below.
    Sql(path_, "drop index idx_conference_clients_member");
    // Conference 7 lists user 1 three times and user 2 once; conference 8 lists user 1 too.
    Sql(path_,
        "insert into conference_clients (id, conference_id, client_id, rank, grants) values "
        "(10, 7, 1, 0, 4096), (11, 7, 2, 1, 0), (12, 7, 1, 2, 0), (13, 8, 1, 0, 0), "
        "(14, 7, 1, 3, 8)");
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(Version(), "3.0.261217");
    // The row with the lowest id is kept as it is: of rows 10, 12 and 14 for user 1 in conference
    // 7, row 10 stays with rank 0 and grants 4096, and the grants 8 of row 14 are not added. Row
    // 13 belongs to another conference and stays.
    EXPECT_EQ(Rows(path_,
                   "select id, conference_id, client_id, rank, grants from conference_clients "
                   "order by id",
                   5),
              (std::vector<std::string>{"10|7|1|0|4096", "11|7|2|1|0", "13|8|1|0|0"}));
    // Every path that adds a member meets the index: a second row for the pair is refused.
    {
        db::connection conn(db::dbms::sqlite, path_);
        EXPECT_FALSE(db::exec(conn,
                              "insert into conference_clients (conference_id, client_id) "
                              "values (7, 2)"));
    }
    EXPECT_EQ(One(path_,
                  "select count(*) from conference_clients where conference_id = 7 and "
                  "client_id = 2"),
              "1");
}

TEST_F(MainDbMigrationTest, PushColumnsAddedOnlyWhenMissing) {
    MakeLatestAt("3.0.260529");
    // The table is made again with provider but without token, so the step has one column to add
    // and one to leave alone.
    Sql(path_, "drop table push_subscriptions");
    Sql(path_,
        "create table push_subscriptions (client_id integer not null, endpoint text not "
        "null, provider text, updated_at integer not null)");
    ASSERT_TRUE(Migrate());
    EXPECT_EQ(
        Rows(path_, "select name, dflt_value from pragma_table_info('push_subscriptions')", 2),
        (std::vector<std::string>{"client_id|NULL", "endpoint|NULL", "provider|NULL",
                                  "updated_at|NULL", "token|NULL"}));
}

TEST_F(MainDbMigrationTest, UnknownVersionIsLeftAlone) {
    struct Case {
        const char* name;
        const char* setup;
        const char* shown;
    };
    const Case kCases[] = {
        {"newer version", "update db_version set db_version = '9.9.999999'", "9.9.999999"},
        {"no version row", "delete from db_version", "<empty>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        ASSERT_TRUE(Migrate());
        Sql(path_, c.setup);
        const std::string dump = Shell(path_, ".dump");
        // An unknown version is no failure: Run returns true, and the error log is what tells of
        // it.
        ASSERT_TRUE(Migrate());
        EXPECT_EQ(Shell(path_, ".dump"), dump);
        EXPECT_NE(
            logs_.Error().find("Main database was not updated: no migration path matched "
                               "(path: " +
                               path_ + ", version: " + c.shown + ", latest_known: 3.0.261217)"),
            std::string::npos);
    }
}

TEST_F(MainDbMigrationTest, FailedStatementRollsBackAndStops) {
    // The schema and the version row have to move together, so the test checks both: the version
    // is that of the last finished step, and the column bio is gone with the step that added it.
    MakeBase();
    Sql(path_, "drop table admins");  // step 15 alters it
    EXPECT_FALSE(Migrate());
    EXPECT_EQ(Version(), "2.0.2259");  // the steps before the failing one are kept
    // Nothing of the failed step remains: its first statement added bio to clients.
    EXPECT_EQ(One(path_, "select count(*) from pragma_table_info('clients') where name = 'bio'"),
              "0");
    EXPECT_NE(
        logs_.Error().find("Main database migration failed, step rolled back (path: " + path_ +
                           ", from: 2.0.2259, to: 2.0.221204, statement: alter "
                           "table admins add invited integer null;, error: no such table: "
                           "admins)"),
        std::string::npos);
}

TEST_F(MainDbMigrationTest, UnopenableDatabaseFails) {
    // SQLite creates a missing file but not a missing folder, and the migration makes none either,
    // so the open fails.
    path_ = dir_.File("no/such/dir/main.db");
    EXPECT_FALSE(Migrate());
    EXPECT_NE(logs_.Error().find("Can't connect to main database"), std::string::npos);
}

}  // namespace
