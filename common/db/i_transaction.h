#pragma once

#include "common/db/result.h"

namespace db {

// An explicit write transaction. start() takes the write lock at once (waiting up to the busy
// timeout), so a transaction that reads and then writes never fails half way for a writer that
// came in between. Destroyed while still open (never committed, or its commit failed), it rolls
// back.
class i_transaction {
public:
    virtual ~i_transaction() = default;
    virtual result start() = 0;
    virtual result commit() = 0;
    virtual result rollback() = 0;
};

}  // namespace db
