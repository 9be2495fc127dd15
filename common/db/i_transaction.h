#pragma once

namespace db {

// An explicit transaction; rolled back when destroyed while still open.
class i_transaction {
public:
    virtual ~i_transaction() = default;
    virtual int start() = 0;
    virtual int commit() = 0;
    virtual int rollback() = 0;
};

}  // namespace db
