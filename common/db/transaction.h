/*
 * Owns an engine-specific transaction behind the common interface. The connection must outlive it,
 * since the SQLite one keeps a reference and may roll back on destruction.
 */
#pragma once

#include <memory>

#include "common/db/i_transaction.h"

namespace db {

class connection;

class transaction final : public i_transaction {
public:
    explicit transaction(connection& conn);
    ~transaction() override;
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    result start() override;
    result commit() override;
    result rollback() override;

private:
    std::unique_ptr<i_transaction> impl_;
};

}  // namespace db
