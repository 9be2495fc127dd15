#pragma once

#include <memory>
#include <string_view>

#include "common/db/i_connection.h"

namespace db {

// Opens a database file for one operation; closed when the object goes. Declare it before the
// transaction and queries that use it, so they are destroyed first.
//
//   db::connection conn(db::dbms::sqlite, path);
//   if (!conn.is_ok()) { log conn.get_result(), conn.get_error_message(); return; }
//   db::query q(conn);
//   q.prepare("SELECT name FROM users WHERE id = ?");
//   q.set(0, id);
//   while (q.step()) names.push_back(q.get_string(0));
class connection final : public i_connection {
public:
    connection(dbms kind, std::string_view path);
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool is_ok() const override;
    int get_result() const override;
    const char* get_error_message() const override;
    int get_dbms() const override;

    i_connection& impl() { return *impl_; }

private:
    std::unique_ptr<i_connection> impl_;
};

}  // namespace db
