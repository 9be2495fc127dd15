/*
 * Chooses the statement implementation once, at construction, from the connection's engine, and
 * hands every later call to it unchanged. Index rules and the kept first failure are therefore the
 * implementation's work; this layer adds no checks.
 */
#include "common/db/query.h"

#include "common/db/connection.h"
#include "common/db/dummy.h"
#include "common/db/sqlite_connection.h"
#include "common/db/sqlite_query.h"

namespace db {

query::query(connection& conn) {
    if (conn.get_dbms() == static_cast<int>(dbms::sqlite)) {
        // The engine was asked of the connection's own implementation, not taken from the kind its
        // caller requested, so the cast follows the object that is there.
        impl_ = std::make_unique<db::sqlite::query>(static_cast<db::sqlite::connection&>(conn.impl()));
    } else {
        // An object that fails, rather than a null pointer, lets the forwarders below call impl_
        // without a check.
        impl_ = std::make_unique<dummy_query>();
    }
}

query::~query() = default;

int query::prepare(std::string_view sql) { return impl_->prepare(sql); }
int query::set(size_t index, int value) { return impl_->set(index, value); }
int query::set(size_t index, int64_t value) { return impl_->set(index, value); }
int query::set(size_t index, double value) { return impl_->set(index, value); }
int query::set(size_t index, std::string_view value) { return impl_->set(index, value); }
int query::set_null(size_t index) { return impl_->set_null(index); }
bool query::step() { return impl_->step(); }
int query::reset() { return impl_->reset(); }
result query::finish() { return impl_->finish(); }
int query::get_int32(size_t index) { return impl_->get_int32(index); }
int64_t query::get_int64(size_t index) { return impl_->get_int64(index); }
double query::get_double(size_t index) { return impl_->get_double(index); }
std::string query::get_string(size_t index) { return impl_->get_string(index); }
bool query::get_null(size_t index) { return impl_->get_null(index); }
void query::close() { impl_->close(); }

}  // namespace db
