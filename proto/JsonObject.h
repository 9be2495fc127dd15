#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace Proto {

// The members of a parsed JSON object, exactly nlohmann::json::object_t (checked in
// JsonReader.cpp), named here so that record headers need only <nlohmann/json_fwd.hpp>. The
// transparent comparator lets readers look keys up by std::string_view without allocating.
using JsonObject = std::map<std::string, nlohmann::json, std::less<>>;

}  // namespace Proto
