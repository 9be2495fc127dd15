#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/Blob.h"
#include "proto/CommandType.h"

// "delivery_blobs", server to client: a list of blobs.
namespace Proto::DELIVERY_BLOBS {

struct Command {
    std::vector<Blob> blob_list;

    Command() = default;
    explicit Command(const std::vector<Blob>& blobs) : blob_list(blobs) {}

    // {"delivery_blobs":[B,...]}.
    std::string Serialize() const;
    // Walks the value like delivery_messages; every element must be an object holding "id".
    // Blobs are appended.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DELIVERY_BLOBS
