/*
 * Reads one text member, writes compact JSON, turns a time into milliseconds and handles
 * credentials in two ways. Redacted masks credential members by exact name at any depth in a copy,
 * while CarriesCredentials only inspects the top level of an object. No state is kept and no
 * argument is changed, so the calls need no order.
 */
#include "processor/can/CanText.h"

#include <array>
#include <vector>

namespace Processor::CanText {

namespace {

constexpr std::array<std::string_view, 4> kCredentialKeys = {"auth", "access_token", "password",
                                                             "login"};
constexpr std::string_view kRedacted = "[redacted]";

bool IsCredentialKey(std::string_view key) {
    for (std::string_view k : kCredentialKeys) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace

std::string Text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string Dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t UnixMs(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

nlohmann::json Redacted(const nlohmann::json& value) {
    nlohmann::json copy = value;
    // The pointers aim into copy and stay valid because values are overwritten in place and no
    // element is added or removed. A masked member is not pushed, so no pointer leads into a
    // replaced value.
    std::vector<nlohmann::json*> todo{&copy};
    while (!todo.empty()) {
        nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (IsCredentialKey(it.key())) {
                    *it = std::string(kRedacted);
                } else if (it->is_structured()) {
                    todo.push_back(&*it);
                }
            }
        } else if (v->is_array()) {
            for (auto& e : *v) {
                if (e.is_structured()) todo.push_back(&e);
            }
        }
    }
    return copy;
}

bool CarriesCredentials(const nlohmann::json& payload) {
    if (!payload.is_object()) return false;
    // An "auth" member counts only when it holds an object; the names below count by presence
    // alone, so {"login": null} gives true.
    const auto auth = payload.find("auth");
    if (auth != payload.end() && auth->is_object()) return true;
    for (const char* key : {"access_token", "login", "password"}) {
        if (payload.contains(key)) return true;
    }
    return false;
}

}  // namespace Processor::CanText
