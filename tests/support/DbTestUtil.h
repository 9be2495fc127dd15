#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "support/Run.h"

namespace mvtest {

// Runs one statement on the database file; fails the test when it does not complete.
inline void Sql(const std::string& path, const std::string& sql) {
    db::connection conn(db::dbms::sqlite, path);
    const db::result r = db::exec(conn, sql);
    ASSERT_TRUE(r) << sql << ": " << r.message();
}

// The rows of a query with the given number of columns, each row's columns joined with "|"
// (NULL as "NULL").
inline std::vector<std::string> Rows(const std::string& path, const std::string& sql,
                                     size_t columns = 1) {
    std::vector<std::string> rows;
    db::connection conn(db::dbms::sqlite, path);
    db::query q(conn);
    q.prepare(sql);
    while (q.step()) {
        std::string row;
        for (size_t i = 0; i < columns; ++i) {
            if (i > 0) row += "|";
            row += q.get_null(i) ? "NULL" : q.get_string(i);
        }
        rows.push_back(row);
    }
    return rows;
}

inline std::string One(const std::string& path, const std::string& sql, size_t columns = 1) {
    const auto rows = Rows(path, sql, columns);
    return rows.empty() ? std::string("<none>") : rows.front();
}

// The sqlite3 shell's view of a database file: an independent reader of what we wrote.
inline std::string Shell(const std::string& path, const std::string& command) {
    return RunCommand("sqlite3 '" + path + "' '" + command + "'");
}

}  // namespace mvtest
