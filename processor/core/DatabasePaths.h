#pragma once

#include <string>
#include <string_view>

namespace Processor {

// The installation directory: InstallPath of section User (INI only, read anew on every call),
// default "/opt/Meridvolta/Server/", always with one "/" appended, also when the value already
// ends in one.
std::string GetInstallPath();

// An absolute path unchanged; otherwise joined to the directory of an absolute main database
// path, or else to the installation directory.
std::string ResolveDatabasePath(std::string_view path, std::string_view mainDbPath);

}  // namespace Processor
