#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Proto {

// A copy of a client frame fit for a log line (a payload preview): the value of every member
// whose name marks a credential is replaced by "***". Credential names, compared without
// regard to case after JSON escapes in the name are decoded: any name containing "password",
// "passwd", "token", "secret" or "key" (access_token, refresh_token, in_token_b64,
// out_token_b64, secure_key, keys, ...), and exactly "pwd", "auth", "p256dh",
// "authorization", "credential", "credentials". Nested objects and arrays under such a name
// are replaced whole.
//
// Works on any bytes, broken JSON included (a frame cut inside a password loses the rest of
// the value); never throws except std::bad_alloc. With max_length > 0 the result is cut to at
// most max_length bytes after redaction and "..." appended, so a cut never reveals more.
std::string RedactForLog(std::string_view frame, std::size_t max_length = 0);

// Whether a member name is a credential name in the sense above (name as written between the
// quotes, escapes not yet decoded).
bool IsCredentialKey(std::string_view raw_name);

}  // namespace Proto
