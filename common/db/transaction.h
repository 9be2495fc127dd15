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

    int start() override;
    int commit() override;
    int rollback() override;

private:
    std::unique_ptr<i_transaction> impl_;
};

}  // namespace db
