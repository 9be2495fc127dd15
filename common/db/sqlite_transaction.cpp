#include "common/db/sqlite_transaction.h"

#include <sqlite3.h>

#include "common/db/sqlite_connection.h"

namespace db::sqlite {

transaction::~transaction() {
    // Nobody is left to hear of a failure here; closing the connection discards the
    // transaction in any case.
    if (open_) (void)rollback();
}

result transaction::exec(const char* sql) {
    const int rc = sqlite3_exec(conn_.handle(), sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    return result(rc, sqlite3_errmsg(conn_.handle()));
}

result transaction::start() {
    // A failed BEGIN leaves no transaction of ours (nor touches one already open on the
    // connection), so there is nothing to roll back.
    conn_.end_snapshot();  // a write transaction of its own, not inside a read snapshot
    result r = exec("BEGIN IMMEDIATE;");
    open_ = ok(r);
    return r;
}

result transaction::commit() {
    result r = exec("COMMIT;");
    // A commit that failed may leave the transaction open (a deferred constraint, a busy
    // reader in other journal modes): it is then still ours to roll back.
    open_ = !ok(r) && conn_.in_transaction();
    return r;
}

result transaction::rollback() {
    open_ = false;
    // The engine may have rolled back already (after some errors it does so itself).
    if (!conn_.in_transaction()) return {};
    return exec("ROLLBACK;");
}

}  // namespace db::sqlite
