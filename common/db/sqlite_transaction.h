#pragma once

#include "common/db/i_transaction.h"

namespace db::sqlite {

class connection;

// BEGIN/COMMIT/ROLLBACK on a connection that outlives it. Destroyed while started and neither
// committed nor rolled back, it rolls back.
class transaction final : public i_transaction {
public:
    explicit transaction(connection& conn) : conn_(conn) {}
    ~transaction() override;
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    int start() override;
    int commit() override;
    int rollback() override;

private:
    int exec(const char* sql);

    connection& conn_;
    bool open_ = false;
};

}  // namespace db::sqlite
