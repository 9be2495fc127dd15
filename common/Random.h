#pragma once

#include <cstddef>
#include <string>

// Random values for identifiers and secrets, from the OpenSSL generator.
namespace Common {

// n random bytes. Aborts the process if the generator fails: a predictable secret is worse.
std::string RandomBytes(size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace Common
