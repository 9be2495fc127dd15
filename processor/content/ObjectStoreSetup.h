#pragma once

#include <string>

namespace spdlog {
class logger;
}
namespace Storage {
class Store;
}

namespace Processor {

// Opens the object store as configured (StorageType, StorageRoot, with defaultRoot when no root
// is set); false (logged as critical) when it cannot be opened. On the service thread at start.
bool OpenObjectStore(Storage::Store& store, const std::string& defaultRoot, spdlog::logger& system,
                     spdlog::logger& error);

}  // namespace Processor
