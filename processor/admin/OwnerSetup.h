#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

// The local set-up of a fresh server's first owner: while no live user exists, a one-time
// secret waits in a file beside the main database that only the service account can read;
// whoever can read it can make the owner, once.
namespace Processor::OwnerSetup {

// "owner-setup.secret" in the directory of the main database.
std::string SecretPath(std::string_view mainDbPath);

// At start: with no live user in the main database, writes a new secret to SecretPath (0600,
// replacing any earlier one) and logs where it is, never the secret; with live users, removes
// a file left behind. Returns the count of live users, or nullopt when it could not be read (then
// nothing is written).
std::optional<long long> Prepare(std::string_view mainDbPath, spdlog::logger& system,
                                 spdlog::logger& error);

// Whether `presented` is the waiting secret (constant time over the secret's bytes); false when
// no secret waits.
bool Matches(std::string_view mainDbPath, std::string_view presented);

// Removes the secret file; true when no file is left.
bool Consume(std::string_view mainDbPath);

}  // namespace Processor::OwnerSetup
