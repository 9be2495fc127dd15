// INI loading: any bytes load without crashing; every setting the store writes loads back
// unchanged, and a second write gives exactly the first. (Empty comment lines are written as
// blank lines, which do not load back, so the first rewrite may lose those and nothing else.)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/tov/config_impl_ini.h"

namespace {

const std::string& ScratchFile() {
    static const std::string path = "/tmp/mv_ini_fuzz." + std::to_string(::getpid()) + ".conf";
    return path;
}

std::string LoadAndRender(const std::string& content) {
    {
        std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
        out << content;
    }
    tov::config::config_impl_ini store(ScratchFile());
    return store.render();
}

// The key lines of a rendered file, sorted. A section header may hold " = " in its name; a key
// line never both starts with "[" and ends with "]" (it would have loaded as a header).
std::vector<std::string> Settings(const std::string& rendered) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < rendered.size()) {
        const size_t end = rendered.find('\n', start);
        const std::string line = rendered.substr(start, end - start);
        const bool header = !line.empty() && line.front() == '[' && line.back() == ']';
        if (!header && line.rfind("; ", 0) != 0 && line.find(" = ") != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string first = LoadAndRender(std::string(reinterpret_cast<const char*>(data), size));
    const std::string second = LoadAndRender(first);
    if (Settings(first) != Settings(second)) std::abort();
    if (LoadAndRender(second) != second) std::abort();
    std::remove(ScratchFile().c_str());
    return 0;
}
