#pragma once

// JSON helpers shared by the worker-node manager's source files (and its tests); not for wider
// inclusion, since it pulls in the JSON library.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace Processor::CanText {

// The only role a browser control node has; jobs reach it only when addressed to it.
inline constexpr std::string_view kBrowserRole = "browser-client";

// The member as text; a missing member or one of another type reads as empty.
std::string Text(const nlohmann::json& object, std::string_view key);

// Compact JSON, keys in byte order; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const nlohmann::json& value);

int64_t UnixMs(std::chrono::system_clock::time_point time);

// A copy of the value with every credential member ("auth", "access_token", "password",
// "login") at any depth replaced by a marker. Walks with its own stack, not by recursion.
nlohmann::json Redacted(const nlohmann::json& value);

// Whether an object carries credentials of its own at the top level.
bool CarriesCredentials(const nlohmann::json& payload);

}  // namespace Processor::CanText
