#pragma once

// What the files of the stored-content service share: the texts of their refusals and the ids
// and keys of the objects the server names itself. Included by processor/content only.
#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/Random.h"
#include "processor/StorageUpload.h"

namespace Processor::ContentCommon {

inline constexpr std::string_view kNotInitialized = kStorageNotInitialized;
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kSizeLimit = "Object size limit exceeded";
inline constexpr std::string_view kDatabaseFailure = kStorageDatabaseError;
inline constexpr std::string_view kWriteFailure = kStorageWriteError;
inline constexpr std::string_view kUnavailable = kStorageUnavailable;
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The condition on `blobs` of the objects that live in a chat.
inline constexpr std::string_view kChatScope =
    "(substr(scope, 1, 11) = 'conference:' or substr(scope, 1, 7) = 'direct:')";

// What storage.db keeps of the starts (table storage_meta): how many there were, at which the
// history was made, and the newest mtime of the files the last start-up clean-up saw.
inline constexpr std::string_view kStartCountKey = "startup_count";
inline constexpr std::string_view kHistoryMadeAtKey = "startup_history_made";
inline constexpr std::string_view kNewestFileSeenKey = "startup_newest_file";

// The answer to a write the store refused: its own "unavailable" (a folder not mounted) is passed
// on as it is, anything else is a write failure. The store's text and this service's are one.
inline std::string_view WriteFailureOf(std::string_view storeMessage) {
    return storeMessage == kUnavailable ? kUnavailable : kWriteFailure;
}

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

inline std::string NewUuid() {
    std::string hex = Common::RandomHex(16);
    hex[12] = '4';  // version 4
    static constexpr char kVariant[] = "89ab";
    hex[16] = kVariant[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// The object key of a server-made id.
inline std::string BlobKey(const std::string& id) {
    return "blobs/" + id.substr(0, 2) + "/" + id;
}

// An object id in lower case: a link names its object in any case.
inline std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace Processor::ContentCommon
