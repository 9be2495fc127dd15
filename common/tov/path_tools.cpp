/*
 * Expands home-relative paths through the reentrant password-database lookup.
 */
#include "common/tov/path_tools.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tov {

std::string real_path(std::string_view path) {
    std::string result(path);
    const auto tilde = result.find("~/");
    if (tilde == std::string::npos || std::getenv("HOME") == nullptr) return result;

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // Holds the strings that entry points to, so it must outlive the use of pw_dir; sysconf may
    // return -1.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return result;
    }
    // Replaces one character and keeps the slash: "~/a" with home "/home/u" gives "/home/u/a".
    result.replace(tilde, 1, found->pw_dir);
    return result;
}

}  // namespace tov
