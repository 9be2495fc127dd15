/*
 * Anchors relative database paths to the main database's directory, or else to the installation
 * directory; the join is purely textual, so a ".." in a path stays in the result.
 */
#include "processor/core/DatabasePaths.h"

#include <filesystem>

#include "common/Settings.h"

namespace Processor {

std::string GetInstallPath() { return Common::Read(Common::Settings::kInstallPath) + "/"; }

std::string ResolveDatabasePath(std::string_view path, std::string_view mainDbPath) {
    const std::filesystem::path p(path);
    if (p.has_root_directory()) return p.string();
    const std::filesystem::path main(mainDbPath);
    if (main.is_absolute() && !main.parent_path().empty()) return (main.parent_path() / p).string();
    return (std::filesystem::path(GetInstallPath()) / p).string();
}

}  // namespace Processor
