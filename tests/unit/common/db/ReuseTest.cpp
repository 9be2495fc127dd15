/*
 * Checks which connection a thread gets when it opens a path with db::reuse::thread, and how
 * thread_hold and read_snapshot change that. A temporary table serves as the mark of a connection,
 * because SQLite drops it when that connection closes. A connection is given back when its object
 * is destroyed, so the inner blocks are part of each test: moving a closing brace changes what is
 * tested. Where closing itself matters, the tests count the files still open under the temporary
 * folder.
 */
#include "common/db/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

class DbReuseTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so kept connections are closed while dir_ still
    // exists. It also keeps them from the next test, which runs on the same thread.
    void TearDown() override { db::close_reused_connections(); }

    // Leaves a mark that lives only as long as the connection: a temporary table.
    static void Mark(db::connection& conn) {
        // Fails if the connection already has the table, so a test can mark a given connection
        // only once.
        ASSERT_TRUE(db::exec(conn, "CREATE TEMP TABLE mark (x)"));
    }
    // count(*) yields a row even for an empty table, so a missing value means that the read failed
    // because this connection has no mark.
    static bool Marked(db::connection& conn) {
        return db::scalar<int64_t>(conn, "SELECT count(*) FROM temp.mark").has_value();
    }
    // The connection opened here goes back on return. A call that finds no mark may thus leave a
    // new, unmarked connection for the next open.
    bool MarkedOnReuse() {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        return Marked(conn);
    }
    // A reused connection that goes with a write transaction open is closed, not kept: its
    // mark is gone, its write rolled back and no lock is left for others.
    void LeaveInATransaction() {
        {
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (x)"));
            Mark(conn);
            ASSERT_TRUE(db::exec(conn, "BEGIN IMMEDIATE"));
            ASSERT_TRUE(db::exec(conn, "INSERT INTO t VALUES (1)"));
        }
        EXPECT_FALSE(MarkedOnReuse());
        db::connection other(db::dbms::sqlite, path_);
        other.set_busy_timeout(std::chrono::milliseconds(50));
        EXPECT_TRUE(db::exec(other, "INSERT INTO t VALUES (2)")) << "no write lock left behind";
        // Only row 2 counts; with row 1 kept it would be 2.
        EXPECT_EQ(*db::scalar<int64_t>(other, "SELECT count(*) FROM t"), 1);
    }

    mvtest::TempDir dir_;
    std::string path_ = dir_.File("reuse.db");
};

TEST_F(DbReuseTest, AThreadGetsItsConnectionBack) {
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        Mark(conn);
        conn.set_busy_timeout(std::chrono::milliseconds(1));
    }
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        EXPECT_TRUE(Marked(conn));
        EXPECT_EQ(*db::scalar<int64_t>(conn, "PRAGMA busy_timeout"), db::kBusyTimeout.count())
            << "each use starts with the usual timeout";
        // Two at once on one thread: the second is a connection of its own.
        db::connection second(db::dbms::sqlite, path_, db::reuse::thread);
        EXPECT_FALSE(Marked(second));
    }
    // second was destroyed before conn, so both have been given back by now, and the marked one
    // must be what the thread gets.
    EXPECT_TRUE(MarkedOnReuse());

    db::connection fresh(db::dbms::sqlite, path_);
    EXPECT_FALSE(Marked(fresh)) << "without reuse, a connection of its own";

    std::thread([this] { EXPECT_FALSE(MarkedOnReuse()) << "another thread's"; }).join();

    // The first pass leaves a mark; the second would find it if the connection had been kept.
    for (int i = 0; i < 2; ++i) {
        db::connection memory(db::dbms::sqlite, ":memory:", db::reuse::thread);
        EXPECT_FALSE(Marked(memory)) << "an in-memory database is never kept";
        Mark(memory);
    }
}

TEST_F(DbReuseTest, RemovedOrReplacedFileIsNotReadThroughAnOldConnection) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*change)(const std::string& path, const std::string& other);
        const char* count;  // what "SELECT count(*) FROM t" gives afterwards, or the failure
    };
    const Case kCases[] = {
        {"removed",
         [](const std::string& path, const std::string&) { std::filesystem::remove(path); },
         "no such table: t"},
        {"replaced by another file",
         [](const std::string& path, const std::string& other) {
             std::filesystem::rename(other, path);
         },
         "3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string other = dir_.File("other.db");
        {
            db::connection conn(db::dbms::sqlite, other);
            ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (x)"));
            ASSERT_TRUE(db::exec(conn, "INSERT INTO t VALUES (1), (2), (3)"));
        }
        {
            // path_ has no table t here in either pass, because the end of the loop removes the
            // file; t therefore ends up with the single row 9.
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            ASSERT_TRUE(db::exec(conn, "CREATE TABLE IF NOT EXISTS t (x)"));
            ASSERT_TRUE(db::exec(conn, "INSERT INTO t VALUES (9)"));
            Mark(conn);
        }
        // The marked connection is idle in the cache at this point. On a POSIX system its open
        // file would outlive the removal or rename, and reading through it would count 1 instead
        // of giving the expected 3 or the missing table.
        c.change(path_, other);
        {
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            EXPECT_FALSE(Marked(conn)) << "a new connection to the new file";
            const auto n = db::scalar<int64_t>(conn, "SELECT count(*) FROM t");
            // Puts the count or the failure message into one string, so both cases compare with
            // the same field.
            EXPECT_EQ(n ? std::to_string(*n) : n.status().message(), c.count);
        }
        // Comes before the removals so that the next pass starts with no kept connection to a file
        // that is gone.
        db::close_reused_connections();
        std::filesystem::remove(path_);
        // After the rename case this file no longer exists; std::filesystem::remove then returns
        // false without throwing.
        std::filesystem::remove(other);
    }
}

TEST_F(DbReuseTest, AConnectionLeftInATransactionIsNotKept) { LeaveInATransaction(); }

TEST_F(DbReuseTest, AHoldSharesOneConnectionAndGivesItBackAfterwards) {
    {
        // The blocks inside give the connection back to the hold, not to the thread's cache; it
        // moves there when this object ends.
        const db::thread_hold hold(path_);
        {
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            Mark(conn);
        }
        {
            const db::thread_hold nested(path_);  // does nothing
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            EXPECT_TRUE(Marked(conn)) << "the held connection again";
            db::connection second(db::dbms::sqlite, path_, db::reuse::thread);
            EXPECT_FALSE(Marked(second)) << "while it is out, a connection of its own";
        }
        EXPECT_TRUE(MarkedOnReuse()) << "a nested hold ends nothing";
        std::thread([this] { EXPECT_FALSE(MarkedOnReuse()) << "another thread's"; }).join();
    }
    EXPECT_TRUE(MarkedOnReuse()) << "in the thread's cache once the hold ends";

    {
        const db::thread_hold memory(":memory:");
        db::connection conn(db::dbms::sqlite, ":memory:", db::reuse::thread);
        Mark(conn);
        db::connection again(db::dbms::sqlite, ":memory:", db::reuse::thread);
        EXPECT_FALSE(Marked(again)) << "an in-memory database is never held";
    }
}

TEST_F(DbReuseTest, AHeldConnectionLeftInATransactionIsNotKept) {
    // Outlives every connection the helper opens, so the same checks now cover the way back to a
    // hold.
    const db::thread_hold hold(path_);
    LeaveInATransaction();
}

TEST_F(DbReuseTest, ClosingDuringAHoldLeavesNoFileOpen) {
    {
        const db::thread_hold hold(path_);
        {
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            Mark(conn);
        }
        // Shows that the count does see an open database, without which the zero below would prove
        // nothing.
        EXPECT_GT(mvtest::OpenFilesUnder(dir_.path()), 0u);
        db::close_reused_connections();
        EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u) << "the held one is closed";
        EXPECT_FALSE(MarkedOnReuse());
        {
            // Out while the caches are closed: closed when it comes back.
            db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
            // conn is in use, so this call must leave it working: the Mark after it still has to
            // succeed.
            db::close_reused_connections();
            Mark(conn);
        }
        EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);
    }
    EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);
}

TEST_F(DbReuseTest, ClosingLeavesNoFileOpen) {
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        Mark(conn);
    }
    EXPECT_GT(mvtest::OpenFilesUnder(dir_.path()), 0u);
    db::close_reused_connections();
    EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);
    EXPECT_FALSE(MarkedOnReuse());

    // In use while the caches are closed: closed when given back.
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        db::close_reused_connections();
        Mark(conn);
    }
    EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);

    // A thread's connections are closed when it ends.
    std::thread([this] {
        // This connection is given back to a cache that belongs to the new thread, so after the
        // join no file may be left open by it.
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        Mark(conn);
    }).join();
    EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);
}

// Rows of t as a step of a request sees them: each step takes the thread's connection anew.
int64_t StepCount(const std::string& path) {
    // Gives the connection back on return, so two calls in a row are two separate opens. A failed
    // read gives -1, which no expected count equals.
    db::connection conn(db::dbms::sqlite, path, db::reuse::thread);
    const auto count = db::scalar<int64_t>(conn, "SELECT count(*) FROM t");
    return count.has_value() ? *count : -1;
}

// Opens without reuse, so the write comes from a separate connection even on the thread that holds
// one.
void WriteElsewhere(const std::string& path, int64_t x) {
    db::connection other(db::dbms::sqlite, path);
    ASSERT_TRUE(db::exec(other, "INSERT INTO t VALUES (?)", x));
}

TEST_F(DbReuseTest, AReadSnapshotShowsItsStepsOneStateOfTheFile) {
    {
        db::connection setup(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(setup, "CREATE TABLE t (x)"));
    }
    // The hold has to exist before the snapshot, which needs a held connection to keep its state
    // on.
    const db::thread_hold hold(path_);
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        Mark(conn);
    }
    {
        const db::read_snapshot snapshot(path_);
        EXPECT_EQ(StepCount(path_), 0);
        // Commits while the snapshot's read is still open. SQLite allows that in WAL mode; with a
        // rollback journal the reader would hold the commit off.
        WriteElsewhere(path_, 1);
        EXPECT_EQ(StepCount(path_), 0) << "the second step reads the state the first read";
    }
    EXPECT_EQ(StepCount(path_), 1) << "once it ends, the file as it is now";
    EXPECT_TRUE(MarkedOnReuse()) << "the held connection is kept, not closed";

    // Without a hold there is no connection to keep one state on: each step reads afresh.
    std::thread([this] {
        // The hold above belongs to the main thread, so this one has none and its counts go from 1
        // to 2 within the snapshot.
        const db::read_snapshot snapshot(path_);
        EXPECT_EQ(StepCount(path_), 1);
        WriteElsewhere(path_, 2);
        EXPECT_EQ(StepCount(path_), 2);
    }).join();
}

// A write inside a snapshot that another connection's write has made old would fail at once
// ("database is locked" with no wait): every way of writing ends the snapshot first.
TEST_F(DbReuseTest, AWriteInsideAReadSnapshotEndsItFirst) {
    struct Case {
        const char* name;
        // Returns true only if every statement succeeded; the && chains stop at the first failure.
        std::function<bool(db::connection&)> write;
    };
    const std::vector<Case> cases = {
        {"a statement", [](db::connection& c) {
             return static_cast<bool>(db::exec(c, "INSERT INTO t VALUES (9)"));
         }},
        {"a transaction", [](db::connection& c) {
             db::transaction tx(c);
             return tx.start() && db::exec(c, "INSERT INTO t VALUES (9)") && tx.commit();
         }},
        {"BEGIN as a statement", [](db::connection& c) {
             return db::exec(c, "BEGIN IMMEDIATE") && db::exec(c, "INSERT INTO t VALUES (9)") &&
                    db::exec(c, "COMMIT");
         }},
        {"a change of the schema", [](db::connection& c) {
             return db::exec(c, "CREATE TABLE u (y)") && db::exec(c, "INSERT INTO t VALUES (9)");
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets an empty folder, which also clears any side files SQLite kept next to the
        // previous database.
        std::filesystem::remove_all(dir_.path() / "w");
        std::filesystem::create_directories(dir_.path() / "w");
        const std::string path = (dir_.path() / "w" / "write.db").string();
        {
            db::connection setup(db::dbms::sqlite, path);
            ASSERT_TRUE(db::exec(setup, "CREATE TABLE t (x)"));
        }
        const db::thread_hold hold(path);
        const db::read_snapshot snapshot(path);
        // This read fixes the snapshot at zero rows, and the write after it makes that state old.
        // Without both steps in this order the case would not meet the conflict it is about.
        EXPECT_EQ(StepCount(path), 0);
        WriteElsewhere(path, 1);
        {
            db::connection conn(db::dbms::sqlite, path, db::reuse::thread);
            conn.set_busy_timeout(std::chrono::milliseconds(50));
            EXPECT_TRUE(test.write(conn));
        }
        // Row 1 from the other connection and row 9 from the case; a snapshot still in force would
        // not show both.
        EXPECT_EQ(StepCount(path), 2) << "both rows, read after the snapshot ended";
        // hold and snapshot are still in scope, so their destructors run after the held connection
        // has been closed.
        db::close_reused_connections();
    }
}

}  // namespace
