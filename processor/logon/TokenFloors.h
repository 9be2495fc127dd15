#pragma once

#include <cstdint>

namespace db {
class connection;
}

// Per user, the time (seconds since the epoch) up to which issued access tokens are refused: a
// password reset raises it to its own time. The main database's clients.tokens_valid_after is
// the record; the process keeps what it read, so a token check costs a database read only the
// first time a user's token is checked. Process-wide; any thread.
namespace Processor::TokenFloors {

// The user's floor, read from `conn` on first use. False when it could not be read (the token
// is then neither trusted nor blamed).
bool Get(db::connection& conn, int64_t userId, int64_t& floor);

// Call after the database holds the new floor. A floor never goes down: a read that raced
// with the reset cannot bring back the older value.
void Raise(int64_t userId, int64_t floor);

}  // namespace Processor::TokenFloors
