#pragma once

#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Common {

// The parent path ("." when there is none) and the file-name component (empty when there is
// none) of a path, by the standard filesystem decomposition.
std::string DirNameOf(std::string_view path);
std::string FileNameOf(std::string_view path);

// Creates the folder at path and every missing folder above it, each with mode 0700 (before the
// file-creation mask); folders that exist already are left as they are. An empty path is
// nothing to create. False, with the reason in error, when a part cannot be created or exists
// as something other than a folder.
bool MakeFolders(std::string_view path, std::string& error);

// The folder of a database file, made (as MakeFolders makes it) when missing, so that a fresh
// data folder needs no preparation; an empty path, or one without a folder part, has none to
// make. Every database the server opens is prepared here at start. False, with the critical
// line "Can't create the folder "<folder>" of the <name> database "<path>": <reason>" written
// to `error`, when it cannot be made.
bool MakeDatabaseFolder(spdlog::logger& error, std::string_view name, std::string_view path);

// Always empty on this platform.
std::string FullAppFileName();

}  // namespace Common
