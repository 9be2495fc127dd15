#pragma once

#include <string>
#include <string_view>

namespace tov {

// Expands the first "~/" in a path to the home directory of the process's real user, as the
// password database gives it. A path without "~/", or a process without HOME set, comes back
// unchanged; so does one whose user has no password-database entry.
std::string real_path(std::string_view path);

}  // namespace tov
