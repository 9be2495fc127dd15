#pragma once

#include <memory>
#include <string>
#include <string_view>

class IWSSession;

namespace Proto::LOAD_BLOBS {
struct Command;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

// The blob test channel: one fixed test blob that a client may fetch ("load_blobs", answered
// with one binary frame) or name in a binary blob frame (answered with "delivery_blobs"), so
// that it can measure the binary path of its connection. No stored data passes here. Owned by
// the core; stateless, so its operations may run on any thread at once.
class BlobManager {
public:
    static constexpr std::string_view kTestBlobGuid = "00000000-0000-0000-0000-000000000001";
    static constexpr size_t kTestBlobSize = 102400;
    static constexpr size_t kBlobHeadSize = 20;  // 4-byte kind word and the 16-byte identifier

    BlobManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
        : clients_(clients), conferences_(conferences), users_(users) {}
    BlobManager(const BlobManager&) = delete;
    BlobManager& operator=(const BlobManager&) = delete;

    // One test frame per entry that is exactly the test identifier; other entries are ignored.
    // A session not logged on is refused (logged).
    void LoadBlobs(const std::shared_ptr<IWSSession>& session,
                   const Proto::LOAD_BLOBS::Command& request);
    // A binary blob frame (first byte 2) naming the test blob is answered with its record;
    // shorter frames and other identifiers are ignored.
    void Delivery(const std::shared_ptr<IWSSession>& session, std::string_view frame);

    // The test frame: the head (0x02 0x00 0x00 0x01, the identifier's 16 bytes), ASCII letters
    // and digits, and a final 0x00.
    static std::string MakeTestBlobFrame();

private:
    ClientContainer& clients_;
    [[maybe_unused]] ConferenceContainer& conferences_;
    [[maybe_unused]] UserList& users_;
};

}  // namespace Processor
