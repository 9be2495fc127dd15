#pragma once

#include <cstdint>
#include <string>

namespace Processor {

// One stored object (or a byte range of it) as the HTTP layer sends it: either in memory
// (data) or streamed from file_path at offset/length.
struct StoredContent {
    bool ok = false;
    unsigned status = 404;
    std::string data;
    std::string content_type = "application/octet-stream";
    std::string cache_control = "private, max-age=300";
    std::string etag;
    std::string content_range;
    std::string file_name;
    std::string file_path;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t total_size = 0;
    std::string error;
};

}  // namespace Processor
