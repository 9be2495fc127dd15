/*
 * Chooses the transaction for the connection's engine once, on construction, and forwards every
 * later call to it. The cast to the SQLite connection relies on the get_dbms check before it.
 */
#include "common/db/transaction.h"

#include "common/db/connection.h"
#include "common/db/dummy.h"
#include "common/db/sqlite_connection.h"
#include "common/db/sqlite_transaction.h"

namespace db {

transaction::transaction(connection& conn) {
    if (conn.get_dbms() == static_cast<int>(dbms::sqlite)) {
        impl_ = std::make_unique<db::sqlite::transaction>(
            static_cast<db::sqlite::connection&>(conn.impl()));
    } else {
        impl_ = std::make_unique<dummy_transaction>();
    }
}

// Destroying impl_ rolls back a SQLite transaction that is still open.
transaction::~transaction() = default;

result transaction::start() { return impl_->start(); }
result transaction::commit() { return impl_->commit(); }
result transaction::rollback() { return impl_->rollback(); }

}  // namespace db
