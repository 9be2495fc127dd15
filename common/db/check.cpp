/*
 * Forces a real read of the schema, because SQLite opens files lazily.
 */
#include "common/db/check.h"

#include <cstdint>

#include "common/db/scalar.h"

namespace db {

result check_readable(connection& conn) {
    return scalar<int64_t>(conn, "select count(*) from sqlite_master").status();
}

}  // namespace db
