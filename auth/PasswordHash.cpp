/*
 * Makes argon2id password hashes and checks presented passwords against stored text. The prefix of
 * the stored text decides between the argon2 check and the clear-text one. A hash carries its own
 * salt and cost parameters, so changing the constants affects new hashes while older ones still
 * verify.
 */
#include "auth/PasswordHash.h"

#include <argon2.h>
#include <openssl/sha.h>

#include "common/Crypto.h"
#include "common/Random.h"

namespace Auth {

std::string HashPassword(std::string_view password) {
    const std::string salt = Common::RandomBytes(kArgon2SaltBytes);
    const size_t len = argon2_encodedlen(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism,
                                         kArgon2SaltBytes, kArgon2HashBytes, Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism,
                                         password.data(), password.size(), salt.data(), salt.size(),
                                         kArgon2HashBytes, encoded.data(), len);
    // Callers must test for this empty result before storing it; VerifyPassword refuses an empty
    // stored value.
    if (rc != ARGON2_OK) return {};
    // The encoded length counts the terminating zero, so the text is cut there to keep zero bytes
    // out of the stored string.
    encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
    return encoded;
}

bool IsPasswordHash(std::string_view stored) { return stored.rfind("$argon2id$", 0) == 0; }

bool VerifyPassword(std::string_view stored, std::string_view presented) {
    // Without this test an empty presented password would match an empty stored one, as their
    // digests are equal.
    if (stored.empty()) return false;
    if (IsPasswordHash(stored)) {
        const std::string encoded(stored);  // argon2 wants a terminated text
        // A malformed hash yields an error code, which counts as a mismatch.
        return argon2id_verify(encoded.c_str(), presented.data(), presented.size()) == ARGON2_OK;
    }
    // Clear text of an older database: compare digests, so neither content nor length leaks.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), b);
    return Common::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a), sizeof a),
                                     std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace Auth
