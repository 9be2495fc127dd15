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
    if (lower + upper + digit + other < 2) return "Password is too weak";
    return {};
}

bool BurstLimiter::Admit(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(address));
    if (it == windows_.end()) {
        if (windows_.size() >= maxAddresses_) {
            std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= window_; });
            if (windows_.size() >= maxAddresses_) windows_.clear();
        }
        it = windows_.emplace(std::string(address), Window{now, 0}).first;
    }
    Window& w = it->second;
    if (now - w.start >= window_) w = Window{now, 0};
    if (w.count >= limit_) return false;
    ++w.count;
    return true;
}

BurstLimiter& AccountRequests() {
    static BurstLimiter limiter(5, std::chrono::minutes(1));
    return limiter;
}

}  // namespace Processor::SelfRegistration
