#pragma once

// The rows of storage.db that more than one step of the stored-content service reads or
// removes. Included by processor/content only.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"

namespace Processor::ContentRows {

// A number kept in storage_meta: a failed read, or a run with the number or without one.
inline db::scalar_result<int64_t> MetaNumber(db::connection& conn, std::string_view key) {
    return db::scalar<int64_t>(
        conn, "select cast(value as integer) from storage_meta where key = ?", std::string(key));
}

inline db::result SetMetaNumber(db::connection& conn, std::string_view key, int64_t value) {
    return db::exec(conn, "insert or replace into storage_meta (key, value) values (?, ?)",
                    std::string(key), std::to_string(value));
}

// The rows of an object, inside the caller's transaction; with onlyReady, the object's row only
// while it is ready (state 1).
inline db::result DeleteObjectRowsIn(db::connection& conn, const std::string& id,
                                     bool onlyReady = false) {
    db::result r = db::exec(conn, "delete from blob_uploads where blob_id = ?", id);
    if (r) {
        r = onlyReady ? db::exec(conn, "delete from blobs where id = ? and state = 1", id)
                      : db::exec(conn, "delete from blobs where id = ?", id);
    }
    return r;
}

// The same in a transaction of its own.
inline db::result DeleteObjectRows(db::connection& conn, const std::string& id,
                                   bool onlyReady = false) {
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = DeleteObjectRowsIn(conn, id, onlyReady);
    if (r) r = tx.commit();
    return r;
}

}  // namespace Processor::ContentRows
