/*
 * Tests a login and password against fixed rules and returns the reason for the first one broken,
 * login rules first. It keeps no state and looks up nothing, so whether the login is already taken
 * is not checked here.
 */
#include "processor/admin/SelfRegistration.h"

#include <algorithm>
#include <cctype>

namespace Processor::SelfRegistration {

std::string WeakCredentials(std::string_view login, std::string_view password) {
    if (login.size() < 3 || login.size() > 64) return "Login must be 3 to 64 characters";
    for (const char c : login) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return "Login must not hold spaces or control characters";
    }
    if (password.size() < 10 || password.size() > 256) {
        return "Password must be 10 to 256 characters";
    }
    if (password == login) return "Password must differ from the login";
    // The length check above guarantees that front() has a byte to read.
    if (std::all_of(password.begin(), password.end(),
                    [&](char c) { return c == password.front(); })) {
        return "Password is too weak";
    }
    bool lower = false, upper = false, digit = false, other = false;
    for (const char c : password) {
        const auto u = static_cast<unsigned char>(c);
        if (std::islower(u)) {
            lower = true;
        } else if (std::isupper(u)) {
            upper = true;
        } else if (std::isdigit(u)) {
            digit = true;
        } else {
            other = true;
        }
    }
    // Each flag adds 1 when set: "abcdefghij" scores 1 and is refused, "abcdefghi1" scores 2 and
    // passes.
    if (lower + upper + digit + other < 2) return "Password is too weak";
    return {};
}

}  // namespace Processor::SelfRegistration
