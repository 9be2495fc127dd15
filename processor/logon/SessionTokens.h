#pragma once

#include <cstddef>
#include <string_view>

// The session tokens this process handed out: the opaque ones a logon gets when no signing key
// is configured, which live only as long as their session's registry entry. A token whose
// session has ended (a logout, or the restart after a settings save, which closes every
// connection and builds a new registry) is refused, yet it is no guess: its holder once had it,
// so presenting it again counts nothing toward the address's ban. Kept across the core's
// restarts as digests under a key drawn once per process, the newest kCapacity of them.
// Process-wide; any thread.
namespace Processor::SessionTokens {

inline constexpr size_t kCapacity = 65536;

// Call once the token is held by a registered session. Empty tokens are ignored.
void Remember(std::string_view token);

// Whether Remember saw the token (among the newest kCapacity). False for an empty token.
bool WasIssued(std::string_view token);

}  // namespace Processor::SessionTokens
