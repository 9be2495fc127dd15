#pragma once

#include <string>
#include <string_view>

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

// Always empty on this platform.
std::string FullAppFileName();

}  // namespace Common
