#pragma once

#include "common/db/i_transaction.h"

namespace db::sqlite {

class connection;

// BEGIN IMMEDIATE/COMMIT/ROLLBACK on a connection that outlives it.
class transaction final : public i_transaction {
public:
    explicit transaction(connection& conn) : conn_(conn) {}
    ~transaction() override;
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    result start() override;
    result commit() override;
    result rollback() override;

private:
    result exec(const char* sql);

    connection& conn_;
    bool open_ = false;  // this object began a transaction that is still open
};

}  // namespace db::sqlite
