/*
 * Reads a push subscription from a JSON frame into one flat record and writes such a record back.
 * Parse guards and logs, while the local Read does the field work and accepts key material either
 * at the top level or nested under "keys". The subscription text is derived while reading and not
 * written by Serialize, so a round trip need not preserve it.
 */
#include "proto/CmdPushSubscriptionUpdate.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "proto/JsonReader.h"
#include "proto/ParseErrorScope.h"

namespace Proto::PUSH_SUBSCRIPTION_UPDATE {

namespace {

// The member's string; empty when value is not an object, lacks the member or holds another
// type there. Never throws.
std::string get_string(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return {};
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void Read(const nlohmann::json& inner, Command& c) {
    c.endpoint = get_string(inner, "endpoint");
    c.previous_endpoint = get_string(inner, "previous_endpoint");
    c.provider = get_string(inner, "provider");
    c.token = get_string(inner, "token");
    c.p256dh = get_string(inner, "p256dh");
    c.auth = get_string(inner, "auth");
    c.permission = get_string(inner, "permission");
    c.user_agent = get_string(inner, "user_agent");
    c.platform = get_string(inner, "platform");
    // For a non-object, get_string has by now emptied every text above; the throw then makes Parse
    // return false, with the record already changed.
    if (!inner.is_object()) {
        throw nlohmann::json::type_error::create(
            306, std::string("cannot use value() with ") + inner.type_name(), &inner);
    }
    const auto supported = inner.find("supported");
    c.supported = supported != inner.end() && ToBool(*supported);
    const auto expiration = inner.find("expiration_time");
    // The library parses non-negative integers as unsigned, so the first branch takes the negative
    // ones. 1700000000000 is stored through the second branch; 9223372036854775808 is one above
    // the limit and is ignored.
    if (expiration != inner.end()) {
        if (expiration->is_number_integer() && !expiration->is_number_unsigned()) {
            c.expiration_time = expiration->get<int64_t>();
        } else if (expiration->is_number_unsigned() &&
                   expiration->get<uint64_t>() <= uint64_t{INT64_MAX}) {
            c.expiration_time = static_cast<int64_t>(expiration->get<uint64_t>());
        }  // a fraction, an out-of-range number or another type leaves the field as it was
    }
    // Top-level values win: with p256dh "A" outside and "B" inside "keys", "A" stays. The nested
    // value counts only when the outer one is empty.
    const auto keys = inner.find("keys");
    if (keys != inner.end() && keys->is_object()) {
        if (c.p256dh.empty()) c.p256dh = get_string(*keys, "p256dh");
        if (c.auth.empty()) c.auth = get_string(*keys, "auth");
    }
    if (c.provider.empty()) c.provider = "webpush";
    const auto sub = inner.find("subscription");
    const nlohmann::json& text = sub != inner.end() && sub->is_object() ? *sub : inner;
    // An indent of -1 gives one compact line. The library's default strict handler would throw on
    // invalid UTF-8, which would fail the whole read.
    c.subscription = text.dump(-1, ' ', false, kReplace);
}

}  // namespace

std::string Command::Serialize() const {
    nlohmann::json body = nlohmann::json::object();
    body["endpoint"] = endpoint;
    body["previous_endpoint"] = previous_endpoint;
    body["provider"] = provider;
    body["token"] = token;
    body["p256dh"] = p256dh;
    body["auth"] = auth;
    body["permission"] = permission;
    body["user_agent"] = user_agent;
    body["platform"] = platform;
    body["expiration_time"] = expiration_time;
    body["supported"] = supported;
    nlohmann::json doc = nlohmann::json::object();
    doc[std::string(NAME)] = std::move(body);
    return doc.dump(-1, ' ', false, kReplace);
}

bool Command::Parse(std::string_view frame) noexcept {
    try {
        nlohmann::json doc;
        Common::JsonParseError error;
        if (!Common::ParseJson(frame, doc, &error)) {
            // The check decides only whether a line is logged; the result is false either way.
            if (ParseErrorLineAllowed()) {
                Common::GetLogger(Common::kErrorLogger)
                    ->critical("proto::{0} :: error parse json (what: {1})", NAME, error.what);
            }
            return false;
        }
        Read(FrameBody(doc, NAME), *this);
        return true;
    } catch (const std::exception& e) {
        // An exception leaving this handler would hit the noexcept boundary and terminate the
        // process, hence the inner try.
        try {
            if (!ParseErrorLineAllowed()) return false;
            Common::GetLogger(Common::kErrorLogger)
                ->critical("proto::{0} :: error parse json (what: {1})", NAME, DescribeError(e));
        } catch (...) {
            // Logging failed (out of memory): the false result still tells the caller.
        }
        return false;
    }
}

}  // namespace Proto::PUSH_SUBSCRIPTION_UPDATE
