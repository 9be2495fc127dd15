#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/JsonObject.h"

namespace Proto {

// Kind, status and announced action of a blob. 0 is "not set" and leaves the key out; the
// server gives no other value a meaning (it writes status 3 and action 1 in the test-blob
// answer) and carries every value unchanged.
enum class BlobType : uint32_t { Undefined = 0 };
enum class BlobStatus : uint32_t { Undefined = 0 };
enum class BlobAction : uint32_t { Undefined = 0 };

// One blob (binary object exchanged in binary WebSocket frames): an element of
// "delivery_blobs". A plain value.
struct Blob {
    int64_t id = 0;
    int64_t owner_id = 0;  // -1: none, not written
    std::string guid;      // textual GUID, not checked
    BlobType type = BlobType::Undefined;
    BlobStatus status = BlobStatus::Undefined;
    BlobAction action = BlobAction::Undefined;
    std::string data;
    std::string name;
    std::string description;
    bool deleted = false;

    Blob() = default;
    Blob(int64_t id, int64_t owner_id, std::string_view guid, BlobType type, BlobStatus status,
         BlobAction action, std::string_view data, std::string_view name,
         std::string_view description, bool deleted);

    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

    // Reads "id" (required), then the other keys when present. Returns true, or throws (see
    // proto/JsonReader.h).
    bool Parse(const JsonObject& object);

    bool operator==(const Blob&) const = default;
};

}  // namespace Proto
