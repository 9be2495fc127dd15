#pragma once

#include <string>
#include <string_view>

namespace Common {

// The parent path ("." when there is none) and the file-name component (empty when there is
// none) of a path, by the standard filesystem decomposition.
std::string DirNameOf(std::string_view path);
std::string FileNameOf(std::string_view path);

// Always empty on this platform.
std::string FullAppFileName();

}  // namespace Common
