#pragma once

#include <string>
#include <string_view>

// What an account made without an administrator must satisfy (the per-address brake on the
// requests that make one is the front end's, security/BurstLimiter.h). Any thread.
namespace Processor::SelfRegistration {

// Empty when the login and password may make an account; else the reason, for the reply. A
// login is 3..64 bytes without control bytes or spaces; a password 10..256 bytes, not the
// login, not one repeated byte, with at least two kinds of letters, digits and other bytes.
std::string WeakCredentials(std::string_view login, std::string_view password);

}  // namespace Processor::SelfRegistration
