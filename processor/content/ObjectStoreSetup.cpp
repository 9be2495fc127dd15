#include "processor/content/ObjectStoreSetup.h"

#include <spdlog/spdlog.h>

#include "common/Settings.h"
#include "storage/Store.h"

namespace Processor {

bool OpenObjectStore(Storage::Store& store, const std::string& defaultRoot, spdlog::logger& system,
                     spdlog::logger& error) {
    namespace S = Common::Settings;
    Storage::Config storage;
    storage.type = Common::Read(S::kStorageType);
    storage.root = Common::ReadOr(S::kStorageRoot, defaultRoot);
    std::string storageError;
    if (!store.Open(storage, &storageError)) {
        error.critical("Can't initialize object storage (type: {0}, root: {1}, error: {2})",
                       storage.type, storage.root, storageError);
        return false;
    }
    system.info("Object storage configured (type: {0}, root: {1})", storage.type, storage.root);
    return true;
}

}  // namespace Processor
