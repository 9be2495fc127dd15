// A connection keeps the statements it compiled and hands them out again for the same text:
// a thread's reused connection compiles each statement once. What it keeps holds no read
// transaction, carries no values of its earlier run, and is not shared by two queries at once.
#include "common/db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/sqlite_connection.h"
#include "support/TempDir.h"

namespace {

// The texts of the statements the connection holds compiled, in use or kept.
std::vector<std::string> Compiled(db::connection& conn) {
    sqlite3* handle = dynamic_cast<db::sqlite::connection&>(conn.impl()).handle();
    std::vector<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
        texts.emplace_back(sqlite3_sql(s));
    return texts;
}

class DbStatementReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, x)"));
        ASSERT_TRUE(db::exec(conn, "INSERT INTO t (x) VALUES ('a'), ('b')"));
    }
    void TearDown() override { db::close_reused_connections(); }

    mvtest::TempDir dir_;
    std::string path_ = dir_.File("statements.db");
};

constexpr const char* kRead = "SELECT x FROM t WHERE id = ?";

TEST_F(DbStatementReuseTest, AStatementIsCompiledOncePerConnection) {
    db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
    for (int64_t id : {1, 2, 1}) {
        EXPECT_EQ(*db::scalar<std::string>(conn, kRead, id), id == 1 ? "a" : "b");
    }
    const auto texts = Compiled(conn);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(kRead)), 1);
}

TEST_F(DbStatementReuseTest, TwoQueriesOfOneTextAtOnceEachHaveTheirOwn) {
    db::connection conn(db::dbms::sqlite, path_);
    db::query first(conn);
    db::query second(conn);
    first.prepare(kRead);
    second.prepare(kRead);
    first.set(0, int64_t{1});
    second.set(0, int64_t{2});
    ASSERT_TRUE(first.step());
    ASSERT_TRUE(second.step());
    EXPECT_EQ(first.get_string(0), "a");
    EXPECT_EQ(second.get_string(0), "b");
}

TEST_F(DbStatementReuseTest, AKeptStatementCarriesNoValuesOfItsLastRun) {
    db::connection conn(db::dbms::sqlite, path_);
    {
        db::query q(conn);
        q.prepare(kRead);
        q.set(0, int64_t{1});
        ASSERT_TRUE(q.step());
    }
    db::query q(conn);
    q.prepare(kRead);  // no value bound: the parameter is NULL, which matches no row
    EXPECT_FALSE(q.step());
    EXPECT_TRUE(q.finish());
}

TEST_F(DbStatementReuseTest, AKeptStatementHoldsNoReadTransaction) {
    db::connection reader(db::dbms::sqlite, path_, db::reuse::thread);
    {
        db::query q(reader);
        q.prepare("SELECT x FROM t");
        ASSERT_TRUE(q.step());  // left in the middle of its rows
    }
    ASSERT_FALSE(Compiled(reader).empty());
    db::connection writer(db::dbms::sqlite, path_);
    ASSERT_TRUE(db::exec(writer, "INSERT INTO t (x) VALUES ('c')"));
    // A reader still in a transaction would keep the log from being emptied.
    db::query checkpoint(writer);
    checkpoint.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.get_int32(0), 0) << "the checkpoint was blocked";
    EXPECT_EQ(*db::scalar<int64_t>(reader, "SELECT count(*) FROM t"), 3);
}

TEST_F(DbStatementReuseTest, KeptStatementsAreBounded) {
    db::connection conn(db::dbms::sqlite, path_);
    const size_t many = db::sqlite::connection::kMaxKeptStatements + 10;
    for (size_t i = 0; i < many; ++i) {
        ASSERT_TRUE(db::scalar<int64_t>(conn, "SELECT " + std::to_string(i)));
    }
    EXPECT_EQ(Compiled(conn).size(), db::sqlite::connection::kMaxKeptStatements);
}

// Statements compiled past the bound are finalized, not left in use: the connection that ran
// them still goes back to the thread for the next operation.
TEST_F(DbStatementReuseTest, AConnectionPastTheBoundIsStillReused) {
    {
        db::connection conn(db::dbms::sqlite, path_, db::reuse::thread);
        ASSERT_TRUE(db::exec(conn, "CREATE TEMP TABLE mark (x)"));
        const size_t many = db::sqlite::connection::kMaxKeptStatements + 10;
        for (size_t i = 0; i < many; ++i) {
            ASSERT_TRUE(db::scalar<int64_t>(conn, "SELECT " + std::to_string(i)));
        }
        // The same text twice at once: the second is finalized when both are given back.
        db::query first(conn);
        db::query second(conn);
        first.prepare(kRead);
        second.prepare(kRead);
    }
    db::connection again(db::dbms::sqlite, path_, db::reuse::thread);
    EXPECT_TRUE(db::scalar<int64_t>(again, "SELECT count(*) FROM temp.mark").has_value())
        << "the same connection";
}

}  // namespace
