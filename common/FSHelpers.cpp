/*
 * Splits paths and creates missing folders from the top down. MakeDatabaseFolder takes the folder
 * part of a database path, passes it to MakeFolders and turns a failure into one critical log
 * line.
 */
#include "common/FSHelpers.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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

bool MakeFolders(std::string_view path, std::string& error) {
    constexpr mode_t kFolderMode = 0700;
    std::filesystem::path folder;
    for (const auto& part : std::filesystem::path(path)) {
        // The path grows part by part: "/a/b" is tried as "/", "/a" and "/a/b", so each parent
        // exists before its child is made.
        folder /= part;
        // These parts name no new folder (a trailing slash gives an empty one), but they stay in
        // the path being built.
        if (part.empty() || part == "." || part == "..") continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a folder passes. If stat fails for whatever
        // reason, mkdir is tried and its errno becomes the reported reason.
        if (::stat(folder.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            error = "\"" + folder.string() + "\" is not a directory";
            return false;
        }
        // Another process may make the same folder meanwhile; that one is as good as ours.
        if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool MakeDatabaseFolder(spdlog::logger& error, std::string_view name, std::string_view path) {
    if (path.empty()) return true;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::string reason;
    // A bare file name gives an empty folder, for which MakeFolders has no parts to visit and
    // returns true.
    if (MakeFolders(folder, reason)) return true;
    error.critical("Can't create the folder \"{0}\" of the {1} database \"{2}\": {3}", folder, name,
                   path, reason);
    return false;
}

std::string FullAppFileName() { return {}; }

}  // namespace Common
