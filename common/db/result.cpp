#include "common/db/result.h"

#include <sqlite3.h>

namespace db {
namespace {

// Result codes may come extended (the low byte is the primary code).
int primary(int code) { return code & 0xff; }

}  // namespace

bool result::busy() const {
    return primary(code_) == SQLITE_BUSY || primary(code_) == SQLITE_LOCKED;
}

bool result::constraint() const { return primary(code_) == SQLITE_CONSTRAINT; }

bool result::already_exists() const {
    return code_ != 0 && (message_.find("duplicate column") != std::string::npos ||
                          message_.find("already exists") != std::string::npos);
}

}  // namespace db
