/*
 * Draws bytes from OpenSSL straight into a string; the hex form encodes that string.
 */
#include "common/Random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "common/Hex.h"

namespace Common {

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    // For n of 0 the generator is not called; only 1 means success.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        std::fputs("RAND_bytes failed: no secure random source\n", stderr);
        std::abort();
    }
    return out;
}

std::string RandomHex(size_t n) { return HexLower(RandomBytes(n)); }

}  // namespace Common
