#include <gtest/gtest.h>

#include <string>

#include "common/db/check.h"
#include "common/db/exec.h"
#include "support/TempDir.h"

namespace {

// The start-up check of every database file: a file that is not a database fails there, with
// the engine's own words, rather than at its first statement.
TEST(DbCheckTest, TellsADatabaseFromAnyOtherFile) {
    struct Case {
        const char* name;
        const char* content;  // what the file holds before the open; none when null
        bool readable;
    };
    const Case kCases[] = {
        {"no file yet", nullptr, true},
        {"an empty file", "", true},
        {"a settings file", "[Server]\nport = 443\npadding past the size of a database header\n",
         false},
        {"another format's header", "SQLite format 2\0", false},
    };
    mvtest::TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".db");
        if (c.content != nullptr) mvtest::WriteFile(path, c.content);
        db::connection conn(db::dbms::sqlite, path);
        const db::result r = db::check_readable(conn);
        EXPECT_EQ(static_cast<bool>(r), c.readable) << r.message();
        if (!c.readable) EXPECT_FALSE(r.message().empty());
    }
    // A database with a table reads as one.
    db::connection made(db::dbms::sqlite, dir.File("made.db"));
    ASSERT_TRUE(db::exec(made, "CREATE TABLE t (x)"));
    EXPECT_TRUE(db::check_readable(made));
    // A path whose folder is missing fails at the open, and the check tells it.
    db::connection missing(db::dbms::sqlite, dir.File("no-such-folder/x.db"));
    EXPECT_FALSE(db::check_readable(missing));
}

}  // namespace
