#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Common {
class FileHandle;  // common/FileHandle.h, for whoever reads the file
}

namespace Processor {

// One stored object (or a byte range of it) as the HTTP layer sends it: either in memory
// (data) or streamed from the open `file` at offset/length. The file was opened before its
// size and ETag were taken from it, so the bytes sent are the version the reply describes,
// whatever replaces the object meanwhile; it is read by position only, so copies of the record
// may share it.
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
    std::shared_ptr<const Common::FileHandle> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t total_size = 0;
    std::string error;
};

}  // namespace Processor
