// Token and principal texts from outside: bearer tokens are split and their pieces decoded as
// Base64url; principal names are split into their parts. Nothing may crash; a decoded piece
// encodes back to the canonical form of the input.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "auth/AccessTokens.h"
#include "auth/ServerCtx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& piece : Auth::SplitJwt(text)) {
        try {
            const std::string bytes = Auth::Base64UrlDecode(piece);
            const std::string again = Auth::Base64UrlEncode(bytes);
            if (Auth::Base64UrlDecode(again) != bytes) std::abort();
        } catch (const std::runtime_error&) {
            // not Base64url: refused, as verification does
        }
    }
    std::string domain, realm, user, error;
    const bool ok = Auth::ExtractUserParts(text, domain, realm, user, error);
    if (ok == user.empty()) std::abort();
    return 0;
}
