/*
 * Checks the short forms built on the query class: exec, scalar, bind, run and exec_all, which
 * bind their arguments to the parameters in order and return a failure as a value with the
 * engine's message. The fixture's connection does most of the work, and a second one on the same
 * file joins in where locks and visibility matter. Cases in a table share one database, so each
 * relies on the state the previous one left: v is emptied before every store, and t must still
 * hold its single row after every failure.
 */
#include "common/db/exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "support/TempDir.h"

namespace {

using Write = std::function<db::result(db::connection&)>;

class DbExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Column x has no declared type, so SQLite applies no affinity and keeps the type that was
        // bound. In a TEXT column -42 would turn into text and the typeof check would prove
        // nothing.
        ASSERT_TRUE(db::exec(conn_, "CREATE TABLE v (x)"));
        ASSERT_TRUE(db::exec(conn_,
                             "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
                             "n INTEGER CHECK (n >= 0))"));
    }

    // Stores one value through a bound parameter.
    template <typename T>
    static Write Store(T value) {
        // The value is copied into the closure, but for a string_view or a literal that copies
        // only the view or pointer. The characters must outlive the call, as the literals in the
        // case table do.
        return [value](db::connection& c) {
            return db::exec(c, "INSERT INTO v (x) VALUES (?)", value);
        };
    }

    // A table name cannot be a bound parameter, so it is joined into the text; pass only names
    // written in the test. It reads through conn_, so it also counts rows that conn_ has not
    // committed yet. A failed read gives -1 besides the failed expectation.
    int64_t Count(std::string_view table) {
        const auto n = db::scalar<int64_t>(conn_, "SELECT count(*) FROM " + std::string(table));
        EXPECT_TRUE(n) << n.status().message();
        return n.has_value() ? *n : -1;
    }

    mvtest::TempDir dir_;
    std::string path_ = dir_.File("exec.db");
    // Declared last because it needs path_, and therefore destroyed first: the database is closed
    // before dir_ goes.
    db::connection conn_{db::dbms::sqlite, path_};
};

TEST_F(DbExecTest, EachTypeIsBoundAsItself) {
    struct Case {
        const char* name;
        Write store;
        const char* stored;  // typeof(x) and quote(x) of the stored value
    };
    // The edge values show a wrong conversion at once: 4294967295 would come out as -1 through a
    // 32-bit int, and 1 << 40 as 0 if cut to 32 bits.
    const Case kCases[] = {
        {"int", Store(-42), "integer -42"},
        {"short", Store(short{-7}), "integer -7"},
        {"int64_t beyond 32 bits", Store(int64_t{1} << 40), "integer 1099511627776"},
        {"int64_t minimum", Store(std::numeric_limits<int64_t>::min()),
         "integer -9223372036854775808"},
        {"uint32_t maximum, not wrapped", Store(std::numeric_limits<uint32_t>::max()),
         "integer 4294967295"},
        {"double", Store(2.5), "real 2.5"},
        {"std::string", Store(std::string("it's")), "text 'it''s'"},
        {"std::string_view", Store(std::string_view("view")), "text 'view'"},
        {"empty view is text, not NULL", Store(std::string_view()), "text ''"},
        {"string literal", Store("literal"), "text 'literal'"},
        {"SQL in a value stays a value", Store("'); DROP TABLE v;--"),
         "text '''); DROP TABLE v;--'"},
        {"std::nullopt", Store(std::nullopt), "null NULL"},
        {"nullptr", Store(nullptr), "null NULL"},
        {"empty optional", Store(std::optional<int64_t>()), "null NULL"},
        {"filled optional", Store(std::optional<std::string>("x")), "text 'x'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db::exec(conn_, "DELETE FROM v"));
        const db::result r = c.store(conn_);
        ASSERT_TRUE(r) << r.message();
        // typeof tells an empty text from NULL. quote turns NULL into the word NULL, without which
        // the || would make the whole result NULL. It also doubles single quotes, hence 'it''s'
        // for it's.
        const auto stored =
            db::scalar<std::string>(conn_, "SELECT typeof(x) || ' ' || quote(x) FROM v");
        ASSERT_TRUE(stored.has_value()) << stored.status().message();
        EXPECT_EQ(*stored, c.stored);
    }
    // Several values go to the parameters in order.
    ASSERT_TRUE(db::exec(conn_, "INSERT INTO t (id, name, n) VALUES (?, ?, ?)", 7, "seven", 70));
    // Joined without separators, 7, seven and 70 give this text only if each value reached its own
    // column.
    EXPECT_EQ(*db::scalar<std::string>(conn_, "SELECT id || name || n FROM t"), "7seven70");
}

TEST_F(DbExecTest, FailuresAreValuesWithTheEnginesMessage) {
    // The one row that t holds throughout; the unique case collides with its name, and every case
    // must leave the count at 1.
    ASSERT_TRUE(db::exec(conn_, "INSERT INTO t (name, n) VALUES ('taken', 1)"));
    ASSERT_TRUE(db::exec(conn_, "CREATE TABLE refused (x)"));
    // SQLite reports raise(abort) as a constraint failure, so the trigger case expects
    // constraint() to be true with the trigger's own text as message.
    ASSERT_TRUE(db::exec(conn_,
                         "CREATE TRIGGER no BEFORE INSERT ON refused BEGIN "
                         "SELECT raise(abort, 'disk full'); END"));
    // The open fails because the folder is missing. The last case expects exec to pass on the
    // message of that failed open.
    db::connection unopened(db::dbms::sqlite, dir_.File("no/such/dir/x.db"));
    struct Case {
        const char* name;
        Write write;
        const char* message;  // part of it
        bool constraint;
    };
    // Failures come from each stage: compiling, binding, stepping and the open. In the case with a
    // value too many, "y" fits the only parameter and 2 does not; the failed bind must stop the
    // statement, or the row "y" would raise the count to 2.
    const Case kCases[] = {
        {"no such table",
         [](db::connection& c) { return db::exec(c, "INSERT INTO gone VALUES (1)"); },
         "no such table: gone", false},
        {"syntax", [](db::connection& c) { return db::exec(c, "INSERT INTO t VALUS (1)"); },
         "syntax error", false},
        {"unique",
         [](db::connection& c) {
             return db::exec(c, "INSERT INTO t (name, n) VALUES (?, 1)", "taken");
         },
         "UNIQUE constraint failed: t.name", true},
        {"check",
         [](db::connection& c) {
             return db::exec(c, "INSERT INTO t (name, n) VALUES ('x', ?)", -1);
         },
         "CHECK constraint failed", true},
        {"a value too many: nothing runs",
         [](db::connection& c) { return db::exec(c, "INSERT INTO t (name) VALUES (?)", "y", 2); },
         "column index out of range", false},
        {"a trigger refuses",
         [](db::connection& c) { return db::exec(c, "INSERT INTO refused VALUES (1)"); },
         "disk full", true},
        {"failing while stepping",
         [](db::connection& c) {
             // The smallest int64_t has no positive counterpart in 64 bits, so abs overflows. That
             // happens only when the row is computed, after prepare and bind have succeeded.
             return db::exec(c, "INSERT INTO t (n) VALUES (abs(?))",
                             std::numeric_limits<int64_t>::min());
         },
         "integer overflow", false},
        {"no statement in the text", [](db::connection& c) { return db::exec(c, "-- nothing"); },
         "no statement", false},
        {"unopened connection",
         [&unopened](db::connection&) {
             return db::exec(unopened, "INSERT INTO t (n) VALUES (1)");
         },
         "unable to open database file", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const db::result r = c.write(conn_);
        EXPECT_FALSE(r);
        EXPECT_FALSE(db::ok(r));
        EXPECT_NE(r.code(), 0);
        EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
        EXPECT_EQ(r.constraint(), c.constraint);
        EXPECT_FALSE(r.busy());
        EXPECT_EQ(Count("t"), 1) << "nothing was written";
    }
    // SQLite gives both of these its general error code, so already_exists cannot rest on the code
    // alone. The third call creates a new table and must not be taken for one of them.
    EXPECT_TRUE(db::exec(conn_, "ALTER TABLE t ADD COLUMN name TEXT").already_exists());
    EXPECT_TRUE(db::exec(conn_, "CREATE TABLE t (x)").already_exists());
    EXPECT_FALSE(db::exec(conn_, "CREATE TABLE u (x)").already_exists());
    EXPECT_TRUE(db::ok(db::result()));
}

TEST_F(DbExecTest, ScalarTellsNoRowFromFailure) {
    ASSERT_TRUE(db::exec(conn_, "INSERT INTO t (id, name, n) VALUES (1, 'a', 5), (2, NULL, NULL)"));
    const auto five = db::scalar<int64_t>(conn_, "SELECT n FROM t WHERE name = ?", "a");
    // The result has three states: true with a value, true without one when no row matched, and
    // false on a failure. Dereferencing is for the first state only, so has_value is asserted
    // before it.
    ASSERT_TRUE(five);
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(*five, 5);

    const auto none = db::scalar<int64_t>(conn_, "SELECT n FROM t WHERE name = ?", "zz");
    EXPECT_TRUE(none) << "no row is no failure";
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(none.status());

    struct Failure {
        const char* name;
        // The reads run while the array is built, before the loop; the loop only looks at the
        // stored outcomes.
        db::scalar_result<int64_t> read;
        const char* message;
    };
    const Failure kFailures[] = {
        {"prepare", db::scalar<int64_t>(conn_, "SELECT n FROM nowhere"), "no such table: nowhere"},
        {"step", db::scalar<int64_t>(conn_, "SELECT abs(?)", std::numeric_limits<int64_t>::min()),
         "integer overflow"},
        {"bind", db::scalar<int64_t>(conn_, "SELECT 1", 1), "column index out of range"},
    };
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(f.read);
        EXPECT_FALSE(f.read.has_value()) << "a failure carries no value";
        EXPECT_NE(f.read.status().message().find(f.message), std::string::npos)
            << f.read.status().message();
    }

    // NULL reads as the engine converts it, or as an empty optional.
    EXPECT_EQ(*db::scalar<int>(conn_, "SELECT n FROM t WHERE id = 2"), 0);
    EXPECT_EQ(*db::scalar<std::string>(conn_, "SELECT name FROM t WHERE id = 2"), "");
    const auto null =
        db::scalar<std::optional<std::string>>(conn_, "SELECT name FROM t WHERE id = 2");
    // Two levels: the outer has_value says that a row came, the inner one whether its column was
    // not NULL.
    ASSERT_TRUE(null.has_value());
    EXPECT_FALSE((*null).has_value());
    EXPECT_EQ(*db::scalar<std::optional<std::string>>(conn_, "SELECT name FROM t WHERE id = 1"),
              "a");
    EXPECT_DOUBLE_EQ(*db::scalar<double>(conn_, "SELECT n / 2.0 FROM t WHERE id = 1"), 2.5);
}

TEST_F(DbExecTest, QueryRunsReportTheirFirstFailure) {
    db::query q(conn_);
    q.prepare("INSERT INTO t (name, n) VALUES (?, ?)");
    db::bind(q, "one", 1);
    EXPECT_TRUE(db::run(q));
    db::bind(q, "one", 2);  // the statement is reused with new values
    // SQLite refuses to bind to a statement that was stepped and not reset. The bind of "two"
    // below therefore relies on run resetting the statement even when it failed.
    const db::result dup = db::run(q);
    EXPECT_TRUE(dup.constraint()) << dup.message();
    db::bind(q, "two", 2);
    EXPECT_TRUE(db::run(q)) << "a failed run does not spoil the next";
    EXPECT_EQ(Count("t"), 2);

    // Rows read one by one, then the outcome of the whole read.
    q.prepare("SELECT abs(CASE name WHEN 'two' THEN ? ELSE n END) FROM t ORDER BY id");
    // Row "one" gives abs(1) and row "two" gives abs of the smallest int64_t, which overflows, so
    // one row arrives before the failure.
    q.set(0, std::numeric_limits<int64_t>::min());
    int rows = 0;
    while (q.step()) ++rows;
    EXPECT_EQ(rows, 1);
    // step returns false both at the end of the rows and on an error; only finish tells the two
    // apart, so a reading loop must ask it.
    const db::result read = q.finish();
    EXPECT_NE(read.message().find("integer overflow"), std::string::npos) << read.message();

    q.prepare("SELEC");
    EXPECT_FALSE(q.step());
    EXPECT_FALSE(q.finish());
    EXPECT_FALSE(q.finish()) << "a statement that never compiled stays failed";
}

TEST_F(DbExecTest, TransactionOutcomes) {
    ASSERT_TRUE(db::exec(conn_, "PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(db::exec(conn_, "CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
    // A deferred key is checked at commit, so inserting 99 without a parent succeeds and the
    // commit is what fails.
    ASSERT_TRUE(db::exec(conn_,
                         "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) "
                         "DEFERRABLE INITIALLY DEFERRED)"));
    db::connection other(db::dbms::sqlite, path_);
    // Keeps the expected lock failures below short.
    other.set_busy_timeout(std::chrono::milliseconds(50));

    // A commit that fails says so, and the transaction it leaves open is rolled back when the
    // object goes: nothing of it is kept and the connection is free for the next.
    {
        db::transaction tr(conn_);
        ASSERT_TRUE(tr.start());
        ASSERT_TRUE(db::exec(conn_, "INSERT INTO child VALUES (99)"));
        const db::result committed = tr.commit();
        EXPECT_FALSE(committed);
        EXPECT_TRUE(committed.constraint());
        EXPECT_NE(committed.message().find("FOREIGN KEY constraint failed"), std::string::npos)
            << committed.message();
    }
    EXPECT_EQ(Count("child"), 0);
    EXPECT_TRUE(db::exec(other, "INSERT INTO parent VALUES (1)")) << "the write lock is free";

    // Destroyed uncommitted: rolled back; meanwhile others neither see the row nor may write.
    {
        db::transaction tr(conn_);
        ASSERT_TRUE(tr.start());
        ASSERT_TRUE(db::exec(conn_, "INSERT INTO parent VALUES (2)"));
        // Sees only the committed row 1; row 2 is still private to conn_.
        EXPECT_EQ(*db::scalar<int64_t>(other, "SELECT count(*) FROM parent"), 1);
        EXPECT_TRUE(db::exec(other, "INSERT INTO parent VALUES (3)").busy());
        db::transaction blocked(other);
        const db::result started = blocked.start();
        EXPECT_TRUE(started.busy()) << "start takes the write lock at once: " << started.message();
    }
    EXPECT_EQ(Count("parent"), 1);

    // A start that fails leaves a transaction already open on the connection alone.
    ASSERT_TRUE(db::exec(conn_, "BEGIN"));
    ASSERT_TRUE(db::exec(conn_, "INSERT INTO parent VALUES (4)"));
    {
        // SQLite does not nest BEGIN, so this start fails. If its destructor rolled back all the
        // same, row 4 would be lost and the COMMIT below would find no transaction.
        db::transaction inner(conn_);
        const db::result started = inner.start();
        EXPECT_FALSE(started);
        EXPECT_NE(started.message().find("within a transaction"), std::string::npos);
    }
    EXPECT_TRUE(db::exec(conn_, "COMMIT")) << "still open, still ours to commit";
    // Rows 1 and 4; rows 2 and 3 were never committed.
    EXPECT_EQ(Count("parent"), 2);

    // exec_all keeps every statement or none.
    const std::string_view failing[] = {"CREATE TABLE made (x)", "INSERT INTO made VALUES (1)",
                                        "INSERT INTO nowhere VALUES (1)"};
    const db::result all = db::exec_all(conn_, failing);
    EXPECT_NE(all.message().find("no such table: nowhere"), std::string::npos) << all.message();
    // SQLite rolls back schema changes too, so the table itself is gone and the read fails. This
    // is also why the next list can create made again.
    EXPECT_FALSE(db::scalar<int64_t>(conn_, "SELECT count(*) FROM made"));
    const std::string_view passing[] = {"CREATE TABLE made (x)", "INSERT INTO made VALUES (1)"};
    EXPECT_TRUE(db::exec_all(conn_, passing));
    EXPECT_EQ(Count("made"), 1);
}

}  // namespace
