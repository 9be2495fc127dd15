#pragma once

#include <cstdint>
#include <string>

namespace Processor {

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
