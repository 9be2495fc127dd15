#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "push_subscription_update", client to server: register, replace or clear the web push
// subscription of the logged-on user. Read leniently: texts of another type read as empty.
namespace Proto::PUSH_SUBSCRIPTION_UPDATE {

struct Command {
    std::string endpoint;           // the storage key when not empty
    std::string previous_endpoint;  // a subscription this one replaces
    std::string provider;           // "webpush" when empty after reading
    std::string token;              // the storage key when there is no endpoint
    std::string p256dh;             // key material: passed on, never logged
    std::string auth;               // key material: passed on, never logged
    std::string permission;         // "granted" makes the subscription usable
    std::string user_agent;
    std::string platform;
    std::string subscription;  // compact JSON of "subscription", else of the whole value
    int64_t expiration_time = 0;
    bool supported = false;

    // The JSON library's compact text of an object of the eleven fields (not the subscription
    // text), keys in ascending order; invalid UTF-8 becomes U+FFFD.
    std::string Serialize() const;
    // Never throws: every error is logged at critical level on "Error" as "proto::{0} :: error
    // parse json (what: {1})", without the frame's text, and gives false.
    bool Parse(std::string_view frame) noexcept;

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::PUSH_SUBSCRIPTION_UPDATE
