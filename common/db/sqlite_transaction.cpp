#include "common/db/sqlite_transaction.h"

#include <sqlite3.h>

#include "common/db/sqlite_connection.h"

namespace db::sqlite {

transaction::~transaction() {
    if (open_) {
        open_ = false;
        exec("ROLLBACK;");  // the result is of no use to anyone here
    }
}

int transaction::exec(const char* sql) {
    return sqlite3_exec(conn_.handle(), sql, nullptr, nullptr, nullptr);
}

int transaction::start() {
    // Marked open whatever the result, so a failed start is still rolled back on destruction.
    open_ = true;
    return exec("BEGIN TRANSACTION;");
}

int transaction::commit() {
    open_ = false;
    return exec("COMMIT;");
}

int transaction::rollback() {
    open_ = false;
    return exec("ROLLBACK;");
}

}  // namespace db::sqlite
