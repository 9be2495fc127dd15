#include "common/FSHelpers.h"

#include <filesystem>

namespace Common {

std::string DirNameOf(std::string_view path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string FileNameOf(std::string_view path) {
    const std::filesystem::path p(path);
    return p.has_filename() ? p.filename().string() : std::string();
}

std::string FullAppFileName() { return {}; }

}  // namespace Common
