#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Stored passwords: argon2id hashes in the PHC string form ("$argon2id$v=19$m=...").
namespace Auth {

inline constexpr uint32_t kArgon2TimeCost = 2;
inline constexpr uint32_t kArgon2MemoryKiB = 19456;
inline constexpr uint32_t kArgon2Parallelism = 1;
inline constexpr size_t kArgon2SaltBytes = 16;
inline constexpr size_t kArgon2HashBytes = 32;

// The PHC string of a fresh argon2id hash with a random salt; empty when hashing failed.
std::string HashPassword(std::string_view password);

// Whether a stored text is a PHC hash rather than a clear-text password of an older database.
bool IsPasswordHash(std::string_view stored);

// Checks a presented password against a stored hash, or, for an older database, against a
// stored clear text; both in time that does not depend on where the texts differ. An empty
// stored value never matches.
bool VerifyPassword(std::string_view stored, std::string_view presented);

}  // namespace Auth
