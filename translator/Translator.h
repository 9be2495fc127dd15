#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "translator/Proof.h"
#include "transport/Address.h"

namespace spdlog {
class logger;
}
namespace Transport {
class RTPSocket;
}

namespace Translator {

struct TranslatorStats {
    uint16_t port = 0;
    uint32_t active_translations = 0;
    uint32_t active_receivers = 0;  // receiver entries of every translation, learned or not
    uint64_t rtp_in_packets_total = 0;
    uint64_t rtp_in_bytes_total = 0;
    uint64_t rtp_out_packets_total = 0;
    uint64_t rtp_out_bytes_total = 0;
    uint64_t unproven_dropped_total = 0;  // packets naming a known SSRC from an unproven source
};

// The media relay on one UDP port. A translation is one author's stream, keyed by the author's
// SSRC, with the receiver SSRCs that want it. Every RTP packet of an author goes out unchanged
// to each receiver whose address is known, in one batched send. Addresses are learned from the
// packets, but only from packets that prove the SSRC's owner (see Proof): a packet that merely
// names a known SSRC from elsewhere is dropped and counted.
//
// RTCP: only APP packets are handled. The UDP test (name word 5) is echoed to its sender, at
// most kEchoBurst per kEchoInterval; any other APP packet from a receiver's learned address goes
// to its author's learned address. Nothing else is relayed.
//
// Threads: the receive path runs on the socket's thread; control operations on any thread. One
// mutex guards the translations; the forward path holds it only to look up and to take a
// reference to the translation's receiver list, and sends after releasing it. Receiver lists are
// replaced, never changed in place, so a send in progress keeps using its own list.
class Translator {
public:
    static constexpr uint32_t kUdpTestCommand = 5;
    static constexpr uint32_t kEchoBurst = 50;
    static constexpr std::chrono::milliseconds kEchoInterval{1000};

    Translator();
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // Opens the port (0: the system chooses; IPv6: a dual-stack socket) and starts relaying.
    // Counters start at 0. False, with an "Error" line, when the port could not be opened; the
    // translator then receives nothing and must not be given streams. Nothing when running.
    bool Start(uint16_t port, bool ipv6);
    // Closes the port and forgets every translation; counters keep their values.
    void Stop();
    // True while the port is open.
    bool IsOpen() const;
    // Only while stopped: false sends one datagram per receiver instead of one batch.
    void SetBatchSendEnabled(bool enabled);
    // The bound port while started, else 0.
    uint16_t GetPort() const { return port_.load(std::memory_order_relaxed); }

    // A new stream with no receivers; nothing when the author already has one.
    void AddTranslation(uint32_t authorSsrc, const Proof& author);
    // Adds a receiver to the author's stream (moving it off another stream of this translator).
    // A receiver already listed keeps its learned address. Nothing when the author is unknown.
    void AddReceiver(uint32_t authorSsrc, uint32_t receiverSsrc, const Proof& receiver);
    void DeleteReceiver(uint32_t authorSsrc, uint32_t receiverSsrc);
    // Removes the receiver from whichever stream lists it.
    void DeleteReceiver(uint32_t receiverSsrc);
    void DeleteTranslation(uint32_t authorSsrc);

    TranslatorStats GetStatsSnapshot() const;

private:
    using Snapshot = std::shared_ptr<const std::vector<Transport::Address>>;
    struct Receiver {
        Transport::Address address;  // type None until proven
        Proof proof;
    };
    struct Translation {
        Transport::Address author;  // type None until proven
        Proof proof;
        std::unordered_map<uint32_t, Receiver> receivers;
        Snapshot snapshot;  // known receiver addresses; replaced as a whole
    };

    void ForwardRtp(const uint8_t* data, uint16_t length, const Transport::Address& from);
    void ForwardRtcp(const uint8_t* data, uint16_t length, const Transport::Address& from);
    static void RebuildReceiverSnapshot(Translation& t);
    bool AllowEcho();

    std::atomic<bool> running_{false};
    std::atomic<uint64_t> rtpInPackets_{0};
    std::atomic<uint64_t> rtpInBytes_{0};
    std::atomic<uint64_t> rtpOutPackets_{0};
    std::atomic<uint64_t> rtpOutBytes_{0};
    std::atomic<uint64_t> unprovenDropped_{0};
    bool batchSend_ = true;
    std::atomic<uint16_t> port_{0};
    std::unique_ptr<Transport::RTPSocket> socket_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, Translation> translations_;  // guarded by mutex_
    std::unordered_map<uint32_t, uint32_t> receiverAuthors_;  // guarded by mutex_
    // Receive thread only: the echo window.
    std::chrono::steady_clock::time_point echoWindow_{};
    uint32_t echoesInWindow_ = 0;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Translator
