#pragma once

// Facts about the test process itself, read from /proc, and its environment.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/Config.h"

namespace mvtest {

// Open descriptors of this process on files under the folder.
inline size_t OpenFilesUnder(const std::filesystem::path& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(folder.string(), 0) == 0) ++n;
    }
    return n;
}

// Sets (or, with null, removes) an environment variable and lets the configuration see it.
inline void SetEnvVar(const char* name, const char* value) {
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
    Common::ReloadEnv();
}

}  // namespace mvtest
