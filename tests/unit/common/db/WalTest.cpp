#include "common/db/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "support/DbTestUtil.h"
#include "support/TempDir.h"

namespace {

class DbWalTest : public ::testing::Test {
protected:
    mvtest::TempDir dir_;
    std::string path_ = dir_.File("wal.db");
};

TEST_F(DbWalTest, EveryOpenSetsWalNormalSyncAndTheBusyTimeout) {
    struct Case {
        const char* name;
        std::string path;
        const char* journal;
    };
    // A file made by another program in the default (rollback) mode is switched too.
    const std::string older = dir_.File("older.db");
    mvtest::Shell(older, "create table t (x)");
    ASSERT_EQ(mvtest::Shell(older, "pragma journal_mode"), "delete\n");
    const Case kCases[] = {
        {"new file", path_, "wal"},
        {"file made elsewhere", older, "wal"},
        {"in memory: a mode of its own", ":memory:", "memory"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        db::connection conn(db::dbms::sqlite, c.path);
        ASSERT_TRUE(conn.is_ok()) << conn.status().message();
        EXPECT_EQ(*db::scalar<std::string>(conn, "PRAGMA journal_mode"), c.journal);
        EXPECT_EQ(*db::scalar<int>(conn, "PRAGMA synchronous"), 1) << "NORMAL";
        EXPECT_EQ(*db::scalar<int64_t>(conn, "PRAGMA busy_timeout"), db::kBusyTimeout.count());
    }
    // An independent reader sees the mode in the file.
    EXPECT_EQ(mvtest::Shell(older, "pragma journal_mode"), "wal\n");
}

TEST_F(DbWalTest, ReadersDoNotBlockTheWriter) {
    db::connection writer(db::dbms::sqlite, path_);
    ASSERT_TRUE(db::exec(writer, "CREATE TABLE t (x)"));
    ASSERT_TRUE(db::exec(writer, "INSERT INTO t VALUES (1), (2)"));
    // Only a short wait: in a rollback journal the commit below would wait for the reader.
    writer.set_busy_timeout(std::chrono::milliseconds(100));

    db::connection reader(db::dbms::sqlite, path_);
    db::query open(reader);
    open.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(open.step());  // a read under way

    for (int x = 3; x <= 5; ++x) {
        const db::result r = db::exec(writer, "INSERT INTO t VALUES (?)", x);
        EXPECT_TRUE(r) << r.message();
    }
    // The reader goes on in the state it began in; a new read sees the writes.
    int rows = 1;
    while (open.step()) ++rows;
    EXPECT_TRUE(open.finish());
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(*db::scalar<int64_t>(reader, "SELECT count(*) FROM t"), 5);
}

TEST_F(DbWalTest, KilledProcessLosesNoCommittedTransaction) {
    {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (x)"));
    }
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Commits, then dies at once: no close, no checkpoint.
        db::connection conn(db::dbms::sqlite, path_);
        db::transaction tr(conn);
        const bool stored =
            tr.start() && db::exec(conn, "INSERT INTO t VALUES (42)") && tr.commit();
        if (stored) ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not get to commit";
    // The commit is in the log alone; the next open recovers it.
    EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
    db::connection conn(db::dbms::sqlite, path_);
    EXPECT_EQ(*db::scalar<int64_t>(conn, "SELECT x FROM t"), 42);
}

// The way the server uses the database: many threads, each statement or transaction on a
// connection of its own, writes and reads mixed.
TEST_F(DbWalTest, SixteenThreadsWriteAndReadWithoutLockFailures) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (thread INTEGER, round INTEGER)"));
        ASSERT_TRUE(db::exec(conn, "CREATE TABLE counter (n INTEGER)"));
        ASSERT_TRUE(db::exec(conn, "INSERT INTO counter VALUES (0)"));
    }
    std::mutex mutex;
    std::vector<std::string> failures;  // guarded by mutex
    const auto note = [&](const db::result& r) {
        if (r) return;
        std::lock_guard lock(mutex);
        failures.push_back(r.message());
    };
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                {
                    db::connection conn(db::dbms::sqlite, path_);
                    db::transaction tr(conn);
                    db::result r = tr.start();
                    // Reads, then writes, in one transaction.
                    if (r) r = db::scalar<int64_t>(conn, "SELECT n FROM counter").status();
                    if (r) r = db::exec(conn, "INSERT INTO t VALUES (?, ?)", t, round);
                    if (r) r = db::exec(conn, "UPDATE counter SET n = n + 1");
                    if (r) r = tr.commit();
                    note(r);
                }
                {
                    db::connection conn(db::dbms::sqlite, path_);
                    note(db::scalar<int64_t>(conn, "SELECT count(*) FROM t WHERE thread = ?", t)
                             .status());
                    note(db::exec(conn, "UPDATE t SET round = round WHERE thread = ? AND round = ?",
                                  t, round));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    db::connection conn(db::dbms::sqlite, path_);
    EXPECT_EQ(*db::scalar<int64_t>(conn, "SELECT count(*) FROM t"), kThreads * kRounds);
    EXPECT_EQ(*db::scalar<int64_t>(conn, "SELECT n FROM counter"), kThreads * kRounds);
}

}  // namespace

namespace {

// Many threads, each on its own connection, must not meet in SQLite's global allocation
// statistics (one mutex around every allocation of the process): they stay switched off.
TEST(DbAllocationStatistics, AreNotKeptSoConnectionsShareNoLock) {
    mvtest::TempDir dir;
    db::connection conn(db::dbms::sqlite, dir.File("stats.db"));
    ASSERT_TRUE(conn.is_ok());
    ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (x)"));
    ASSERT_TRUE(db::exec(conn, "INSERT INTO t VALUES (randomblob(4096))"));
    EXPECT_EQ(sqlite3_memory_highwater(0), 0) << "allocations are counted";
}

}  // namespace
