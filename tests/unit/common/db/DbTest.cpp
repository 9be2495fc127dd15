/*
 * Runs the SQLite wrapper against real database files in a temporary folder and checks the codes,
 * values and rows that connection, query and transaction give back. The fixture creates table t
 * through a connection that is closed before the test body opens its own on the same path. The
 * helpers run one statement each; the write helpers pass on the code from reset, which is where a
 * failed step shows. The last test uses no table, so it stands outside the fixture and covers the
 * engine kind that opens nothing.
 */
#include "common/db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "common/db/query.h"
#include "common/db/transaction.h"
#include "support/TempDir.h"

namespace {

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(conn.is_ok());
        Exec(conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, d REAL)");
    }

    // Text that does not compile returns its prepare code at once. Otherwise one step runs the
    // statement and reset reports how it ended, so a failure while stepping is not lost although
    // step's own result is ignored.
    static int Exec(db::connection& conn, std::string_view sql) {
        db::query q(conn);
        const int rc = q.prepare(sql);
        if (rc != SQLITE_OK) return rc;
        q.step();
        return q.reset();
    }

    // Written the way careless callers write it: the prepare result is not looked at, only the
    // reset that confirms the write.
    static int Insert(db::connection& conn, std::string_view name, int64_t n) {
        db::query q(conn);
        q.prepare("INSERT INTO t (name, n) VALUES (?, ?)");
        // Parameters and columns count from 0 here, while SQLite's own bind calls count parameters
        // from 1.
        q.set(0, name);
        q.set(1, n);
        EXPECT_FALSE(q.step());  // a write never yields a row, success or not
        return q.reset();
    }

    // Gives -1 when no row comes, so a failed read can never pass for an empty table.
    static int Count(db::connection& conn) {
        db::query q(conn);
        q.prepare("SELECT COUNT(*) FROM t");
        return q.step() ? q.get_int32(0) : -1;
    }

    mvtest::TempDir dir_;
    // Must stay below dir_, since members are initialised in the order of their declaration and
    // this one uses it.
    std::string path_ = dir_.File("test.db");
};

TEST_F(DbTest, OpenResults) {
    db::connection missingDir(db::dbms::sqlite, dir_.File("no/such/dir/x.db"));
    EXPECT_FALSE(missingDir.is_ok());
    // SQLite creates a missing file but not a missing folder, so the open itself fails.
    EXPECT_EQ(missingDir.get_result(), SQLITE_CANTOPEN);
    EXPECT_STRNE(missingDir.get_error_message(), "");
    EXPECT_EQ(missingDir.get_dbms(), 1);

    db::connection fresh(db::dbms::sqlite, dir_.File("new.db"));
    EXPECT_TRUE(fresh.is_ok());
    EXPECT_TRUE(std::filesystem::exists(dir_.File("new.db")));
}

TEST_F(DbTest, BoundTextIsStoredLiterally) {
    db::connection conn(db::dbms::sqlite, path_);
    const std::string hostile = "'); DROP TABLE t;--";
    {
        std::string buffer = hostile;
        db::query q(conn);
        ASSERT_EQ(q.prepare("INSERT INTO t (name) VALUES (?)"), SQLITE_OK);
        ASSERT_EQ(q.set(0, std::string_view(buffer)), SQLITE_OK);
        buffer.assign(buffer.size(), 'X');  // the text was copied at bind time
        q.step();
        EXPECT_EQ(q.reset(), SQLITE_OK);
    }
    db::query q(conn);
    q.prepare("SELECT name FROM t WHERE name = ?");
    // Finding the row by equality shows that the text went in unchanged, and the count after it
    // that table t still exists.
    q.set(0, hostile);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_string(0), hostile);
    EXPECT_EQ(Count(conn), 1);
}

TEST_F(DbTest, UniqueViolationReturnsEngineCode) {
    db::connection conn(db::dbms::sqlite, path_);
    EXPECT_EQ(Insert(conn, "a", 1), SQLITE_OK);
    // The primary code is expected, not the extended one for a unique index.
    EXPECT_EQ(Insert(conn, "a", 2), SQLITE_CONSTRAINT);
    EXPECT_EQ(Count(conn), 1);
}

TEST_F(DbTest, ColumnTypesAndNull) {
    db::connection conn(db::dbms::sqlite, path_);
    db::query ins(conn);
    ins.prepare("INSERT INTO t (name, n, d) VALUES (?, ?, ?)");
    ins.set_null(0);
    // Needs more than 32 bits, so a value cut to an int on the way in or out would show below.
    ins.set(1, int64_t{1} << 40);
    ins.set(2, 2.5);
    ins.step();
    ASSERT_EQ(ins.reset(), SQLITE_OK);
    // Run the same statement again with new values.
    ins.set(0, "second");
    ins.set(1, 7);
    // SQLite's own reset leaves bound values in place, so every parameter is set again for the
    // second row. This NULL takes the place of 2.5 and is read back as 0.0.
    ins.set_null(2);
    ins.step();
    ASSERT_EQ(ins.reset(), SQLITE_OK);

    db::query q(conn);
    q.prepare("SELECT name, n, d FROM t ORDER BY id");
    ASSERT_TRUE(q.step());
    EXPECT_TRUE(q.get_null(0));
    // A NULL column reads as "" and 0, so only get_null tells it from a stored empty text or zero.
    EXPECT_EQ(q.get_string(0), "");
    EXPECT_EQ(q.get_int32(0), 0);
    EXPECT_EQ(q.get_int64(1), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(q.get_double(2), 2.5);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_string(0), "second");
    EXPECT_EQ(q.get_int32(1), 7);
    EXPECT_DOUBLE_EQ(q.get_double(2), 0.0);
    EXPECT_FALSE(q.step());
    q.close();
    q.close();  // a second close does nothing
    // The same object may prepare again after close, or straight away.
    EXPECT_EQ(q.prepare("SELECT 1"), SQLITE_OK);
    // Replaces SELECT 1 without a close in between; the 2 read below shows which statement is
    // current.
    EXPECT_EQ(q.prepare("SELECT 2"), SQLITE_OK);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_int32(0), 2);
}

TEST_F(DbTest, PrepareErrorsAndOnlyFirstStatement) {
    db::connection conn(db::dbms::sqlite, path_);
    db::query bad(conn);
    EXPECT_EQ(bad.prepare("SELEC nonsense"), SQLITE_ERROR);
    EXPECT_FALSE(bad.step());
    EXPECT_EQ(bad.reset(), SQLITE_ERROR);  // never a success after a failed prepare
    db::query unprepared(conn);
    EXPECT_FALSE(unprepared.step());
    // A query that was never prepared reports misuse, unlike one whose prepare failed, which keeps
    // the error of that prepare.
    EXPECT_EQ(unprepared.reset(), SQLITE_MISUSE);

    db::query two(conn);
    EXPECT_EQ(two.prepare("INSERT INTO t (name) VALUES ('x'); DELETE FROM t;"), SQLITE_OK);
    two.step();
    EXPECT_EQ(two.reset(), SQLITE_OK);
    // Had the DELETE run as well, the count would be 0.
    EXPECT_EQ(Count(conn), 1);
}

TEST_F(DbTest, TransactionEndings) {
    db::connection conn(db::dbms::sqlite, path_);
    {
        db::transaction tr(conn);
        EXPECT_EQ(tr.start().code(), SQLITE_OK);
        Insert(conn, "dropped", 1);
    }  // destroyed while open: rolled back
    EXPECT_EQ(Count(conn), 0);
    {
        db::transaction tr(conn);
        ASSERT_TRUE(tr.start());
        Insert(conn, "kept", 1);
        EXPECT_EQ(tr.commit().code(), SQLITE_OK);
    }
    EXPECT_EQ(Count(conn), 1);
    {
        db::transaction tr(conn);
        ASSERT_TRUE(tr.start());
        Insert(conn, "undone", 1);
        EXPECT_EQ(tr.rollback().code(), SQLITE_OK);
    }
    EXPECT_EQ(Count(conn), 1);
}

TEST_F(DbTest, BusyAfterTimeoutWhileAnotherConnectionHoldsExclusiveLock) {
    db::connection holder(db::dbms::sqlite, path_);
    // Keeps the file locked until the COMMIT near the end, so the writes tried in between must
    // fail.
    ASSERT_EQ(Exec(holder, "BEGIN EXCLUSIVE"), SQLITE_OK);

    db::connection writer(db::dbms::sqlite, path_);
    writer.set_busy_timeout(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Insert(writer, "blocked", 1), SQLITE_BUSY);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(400));  // the 500 ms busy timeout was honoured

    // A transaction whose start fails is still rolled back (harmlessly) on destruction.
    {
        db::transaction tr(writer);
        EXPECT_TRUE(tr.start().busy());
        // The lock is still held, so this insert fails too; the final count of 1 shows that
        // neither refused row was stored later.
        Exec(writer, "INSERT INTO t (name) VALUES ('x')");
    }
    ASSERT_EQ(Exec(holder, "COMMIT"), SQLITE_OK);
    EXPECT_EQ(Insert(writer, "now free", 1), SQLITE_OK);
    EXPECT_EQ(Count(writer), 1);
}

TEST(DbDummyTest, OtherEngineKindsReportFailureAndTouchNothing) {
    mvtest::TempDir dir;
    db::connection conn(db::dbms::none, dir.File("x.db"));
    EXPECT_FALSE(conn.is_ok());
    // 1 equals SQLITE_ERROR, so a caller that compares with SQLITE_OK sees a failure here as well.
    EXPECT_EQ(conn.get_result(), 1);
    EXPECT_STREQ(conn.get_error_message(), "");
    EXPECT_EQ(conn.get_dbms(), 0);
    db::transaction tr(conn);
    EXPECT_EQ(tr.start().code(), 1);
    EXPECT_EQ(tr.commit().code(), 1);
    db::query q(conn);
    EXPECT_EQ(q.prepare("SELECT 1"), 1);
    EXPECT_EQ(q.set(0, 5), 1);
    EXPECT_EQ(q.set(0, "x"), 1);
    EXPECT_FALSE(q.step());
    EXPECT_EQ(q.reset(), 1);
    EXPECT_EQ(q.get_string(0), "");
    // False does not mean that a value is there: no statement was prepared and no row was read.
    EXPECT_FALSE(q.get_null(0));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.db")));
}

}  // namespace
