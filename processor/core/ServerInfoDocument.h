#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Processor {

class CoreSettings;
class VendorService;

// The server information document: who this server is and how clients reach it. The full form
// (administrators) adds ports and live WebRTC counts; the public form leaves them out. Built on
// the calling thread from the settings as they are at the call; the core owns it and everything
// it is given outlives it.
class ServerInfoDocument {
public:
    // What the full form counts at the call: the relays and the browser peers.
    struct LiveCounts {
        uint16_t translators = 0;
        uint32_t peers = 0;
        uint32_t publishers = 0;
        uint32_t subscribers = 0;
        uint32_t audioPeers = 0;
        uint32_t videoPeers = 0;
        uint32_t conferences = 0;
    };
    struct Parts {
        const CoreSettings& settings;
        // Empty once the vendor link has gone: no update is then announced.
        const std::unique_ptr<VendorService>& vendor;
        std::function<LiveCounts()> liveCounts;
        std::function<bool()> mailEnabled;
    };

    explicit ServerInfoDocument(Parts parts) : parts_(std::move(parts)) {}

    // The document as JSON text; a byte of the settings that is not UTF-8 becomes U+FFFD.
    std::string Build(bool full) const;
    // The address clients connect to: the configured address, else the server's bind address.
    std::string ConnectHost() const;

private:
    Parts parts_;
};

}  // namespace Processor
