#pragma once

#include <optional>
#include <string>
#include <string_view>

// A setting is read as: its environment override if set and not empty, else the INI key, else
// the built-in default. The "MV_*" variables are taken into a table of the program's own at
// the first read (the process entry reads before any thread starts), so that UnsetEnv never
// changes the process environment under other threads.
namespace Common {

int GetEnvConfigInt(std::string_view env, std::string_view section, std::string_view key,
                    int def);
std::string GetEnvConfigString(std::string_view env, std::string_view section,
                               std::string_view key, std::string_view def);

// Drops the override, so the value just written to the INI store is what later reads get.
void UnsetEnv(std::string_view env);

// The override table's value of a variable (it may be the empty text), or nothing when unset.
// Names outside "MV_*" are read from the process environment.
std::optional<std::string> GetEnv(std::string_view env);

// Takes the "MV_*" variables of the process environment into the table anew.
void ReloadEnv();

}  // namespace Common
