#pragma once

#include "common/db/dbms.h"

namespace db {

// One open database file. Results are the engine's result codes (0 success).
class i_connection {
public:
    virtual ~i_connection() = default;
    virtual bool is_ok() const = 0;
    virtual int get_result() const = 0;
    // Owned by the engine; valid until the next call on this connection.
    virtual const char* get_error_message() const = 0;
    virtual int get_dbms() const = 0;
};

}  // namespace db
