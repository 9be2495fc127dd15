#include "common/db/exec.h"

#include "common/db/transaction.h"

namespace db {

result exec_all(connection& conn, std::span<const std::string_view> statements) {
    if (!conn.is_ok()) return conn.status();
    transaction tr(conn);
    result r = tr.start();
    for (size_t i = 0; i < statements.size() && r; ++i) r = exec(conn, statements[i]);
    return r ? tr.commit() : r;  // a failure rolls back with the transaction
}

}  // namespace db
