#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Processor {

// The failure texts of the stored-content operations (whole writes and upload steps) that are
// the server's own: it has no store, or its store or storage database failed. Any other failure
// text refuses the request.
inline constexpr std::string_view kStorageNotInitialized = "Storage is not initialized";
inline constexpr std::string_view kStorageDatabaseError = "Storage database error";
inline constexpr std::string_view kStorageWriteError = "Storage write failed";
// A folder of the object store that its rows expect is missing (a store not mounted).
inline constexpr std::string_view kStorageUnavailable = "Storage is unavailable";

// The state of a chunked upload after one of its steps.
struct StorageUpload {
    bool ok = false;
    std::string upload_id;
    std::string blob_id;
    uint64_t offset = 0;
    uint64_t max_chunk_size = 0;
    uint64_t max_object_size = 0;
    std::string error;
};

}  // namespace Processor
