#pragma once

#include <string>

namespace Storage {

// Where and how stored objects are kept.
struct Config {
    std::string type = "fs";  // only the local file system is supported
    std::string root;         // directory of the object files
};

}  // namespace Storage
