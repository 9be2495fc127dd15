#pragma once

#include <cstdint>

#include "common/db/result.h"

namespace db {
class connection;
}

// Per user, the time (seconds since the epoch) up to which issued access tokens are refused: a
// new password (a reset by mail, a change by the user or an administrator) raises it to its own
// time. The main database's clients.tokens_valid_after is the record; the process keeps what it
// read, so a token check costs a database read only the first time a user's token is checked.
// Process-wide; any thread.
namespace Processor::TokenFloors {

// The user's floor, read from `conn` on first use. False when it could not be read (the token
// is then neither trusted nor blamed).
bool Get(db::connection& conn, int64_t userId, int64_t& floor);

// The floor this process holds for the user without reading anything: 0 when it has neither
// read nor raised one. A token issued now is dated after it, so that a token issued in the
// second of a password change still counts.
int64_t Known(int64_t userId);

// Call after the database holds the new floor. A floor never goes down: a read that raced
// with the reset cannot bring back the older value.
void Raise(int64_t userId, int64_t floor);

// Inside the caller's write transaction: the user's access tokens issued up to `now` are
// refused from then on, his refresh tokens are deleted and his unused password reset links are
// used up. Once it is committed, Raise(userId, now) makes the floor count in this process.
db::result EndIssuedTokens(db::connection& conn, int64_t userId, int64_t now);

}  // namespace Processor::TokenFloors
