/*
 * Answers a client's test of the binary path with fixed-size generated data or a fixed record.
 * LoadBlobs sends a frame built by MakeTestBlobFrame for each matching entry, while Delivery
 * compares the identifier inside a binary frame and replies with a delivery command. Nothing is
 * stored between calls.
 */
#include "processor/messaging/BlobManager.h"

#include <array>
#include <random>

#include "common/Guid.h"
#include "processor/IWSSession.h"
#include "processor/messaging/SessionRefusal.h"
#include "proto/Blob.h"
#include "proto/CmdDeliveryBlobs.h"
#include "proto/CmdLoadBlobs.h"

namespace Processor {
namespace {

constexpr std::array<char, 4> kBlobKind{0x02, 0x00, 0x00, 0x01};
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string BlobManager::MakeTestBlobFrame() {
    // The filler carries no meaning; a generator of the thread's own keeps concurrent requests
    // apart without a lock.
    thread_local std::minstd_rand random{std::random_device{}()};
    // Both bounds are inclusive, so the top index is 61 for the 62 characters.
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string frame(kTestBlobSize, '\0');
    // Fills positions 20 to 102398 and leaves 102399 at the zero it was created with, the frame's
    // terminator. The head is written afterwards, by replacements of equal length that keep the
    // size.
    for (size_t i = kBlobHeadSize; i + 1 < kTestBlobSize; ++i) frame[i] = kAlphabet[pick(random)];
    Common::Guid guid;
    guid.FromString(kTestBlobGuid);
    frame.replace(0, kBlobKind.size(), kBlobKind.data(), kBlobKind.size());
    frame.replace(kBlobKind.size(), guid.Bytes().size(),
                  reinterpret_cast<const char*>(guid.Bytes().data()), guid.Bytes().size());
    return frame;
}

void BlobManager::LoadBlobs(const std::shared_ptr<IWSSession>& session,
                            const Proto::LOAD_BLOBS::Command& request) {
    if (!LoggedOnOrRefused(clients_, session, "Processor::LoadBlobs")) return;
    for (const std::string& entry : request.guid_list) {
        if (entry == kTestBlobGuid) session->write(MakeTestBlobFrame());
    }
}

void BlobManager::Delivery(const std::shared_ptr<IWSSession>& session, std::string_view frame) {
    // Guarantees that the 16 bytes taken from offset 4 below are all present; the comparison is on
    // raw bytes, not on the identifier's text form.
    if (frame.size() < kBlobHeadSize) return;
    Common::Guid test;
    test.FromString(kTestBlobGuid);
    const std::string_view named = frame.substr(kBlobKind.size(), test.Bytes().size());
    if (named != std::string_view(reinterpret_cast<const char*>(test.Bytes().data()),
                                  test.Bytes().size()))
        return;
    const Proto::Blob blob(-1, -1, kTestBlobGuid, Proto::BlobType::Undefined,
                           static_cast<Proto::BlobStatus>(3), static_cast<Proto::BlobAction>(1), "",
                           "", "", false);
    session->write(Proto::DELIVERY_BLOBS::Command({blob}).Serialize());
}

}  // namespace Processor
