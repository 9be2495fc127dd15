#pragma once

#include "common/db/connection.h"
#include "common/db/result.h"

namespace db {

// Whether the opened file reads as a database: success, or the open's or the read's failure
// (a file that is not SQLite fails here, at start, not at its first statement).
result check_readable(connection& conn);

}  // namespace db
