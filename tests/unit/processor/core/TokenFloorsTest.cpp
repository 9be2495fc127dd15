#include <gtest/gtest.h>

#include "common/db/connection.h"
#include "processor/core/TokenFloors.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Processor;

// The floors are process-wide: each case uses user ids of its own.
class TokenFloorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::Sql(path_,
                    "create table clients (id integer primary key, tokens_valid_after integer "
                    "not null default 0)");
        mvtest::Sql(path_,
                    "insert into clients (id, tokens_valid_after) values (9101, 0), "
                    "(9102, 500), (9103, 500)");
    }
    mvtest::TempDir dir_;
    std::string path_ = dir_.File("main.db");
};

TEST_F(TokenFloorsTest, ReadOnceAndNeverLowered) {
    db::connection conn(db::dbms::sqlite, path_);
    struct Case {
        const char* name;
        int64_t user;
        int64_t raise;  // 0: none
        int64_t expected;
    };
    const Case kCases[] = {
        {"stored zero", 9101, 0, 0},
        {"stored floor", 9102, 0, 500},
        {"raised above the stored one", 9101, 700, 700},
        {"a lower raise changes nothing", 9101, 600, 700},
        // A raise before any read holds over the older stored value.
        {"raised before the first read", 9103, 900, 900},
        {"no row", 9199, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.raise != 0) TokenFloors::Raise(c.user, c.raise);
        int64_t floor = -1;
        ASSERT_TRUE(TokenFloors::Get(conn, c.user, floor));
        EXPECT_EQ(floor, c.expected);
        // Once read or raised, the floor is known without the database.
        EXPECT_EQ(TokenFloors::Known(c.user), c.expected);
    }
    EXPECT_EQ(TokenFloors::Known(9198), 0);  // neither read nor raised
}

TEST_F(TokenFloorsTest, UnreadableDatabaseIsReportedNotZero) {
    mvtest::Sql(path_, "drop table clients");
    db::connection conn(db::dbms::sqlite, path_);
    int64_t floor = -1;
    EXPECT_FALSE(TokenFloors::Get(conn, 9150, floor));
}

}  // namespace
