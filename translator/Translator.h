#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "translator/Proof.h"
#include "transport/Address.h"

namespace spdlog {
class logger;
}
namespace Common {
struct RtpHeader;
}
namespace Transport {
class LocalEndpoint;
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
// names a known SSRC from elsewhere is dropped and counted, and the owner is challenged (at most
// once per kChallengeInterval for one SSRC) to prove that address with the key of a nonce. Each
// key proves one address: its first arrival spends it, from wherever it comes.
//
// RTCP: only APP packets are handled. The UDP test (name word 5) is echoed to its sender, at
// most kEchoBurst per kEchoInterval; any other APP packet from a receiver's learned address goes
// to its author's learned address. Nothing else is relayed.
//
// In-process receivers: a learned address (of a receiver, or of an author for the APP packets
// it is sent) that names a socket of this process listed in Transport::LocalEndpoints, and
// connected to this port, is resolved to that endpoint when it is learned, and its datagrams
// are handed to it with a direct call on the receive thread instead of crossing the kernel.
// Learning is unchanged: only datagrams that really arrive teach addresses. An endpoint found
// closed gets the datagram sent to its address instead, as before, and the next datagram from
// that address resolves it again.
//
// Threads: the receive path runs on the socket's thread; control operations on any thread. One
// mutex guards the translations; the forward path holds it only to look up and to take a
// reference to the translation's receiver list, and sends (and delivers) after releasing it.
// Receiver lists are replaced, never changed in place, so a send in progress keeps using its
// own list, and the endpoints in it stay alive.
class Translator {
public:
    static constexpr uint32_t kUdpTestCommand = 5;
    static constexpr uint32_t kEchoBurst = 50;
    static constexpr std::chrono::milliseconds kEchoInterval{1000};
    // An SSRC's owner is challenged at most this often; a nonce's key proves an address for
    // kNonceLifetime after it was made, and the same nonce is sent again while it is unspent.
    static constexpr std::chrono::milliseconds kChallengeInterval{1000};
    static constexpr std::chrono::seconds kNonceLifetime{60};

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
    // The SSRC (an author or a receiver) now belongs to the session the proof describes (a
    // restored session with a new token and host): the old proof, its keys and its nonce prove
    // nothing more; the new first key is spent already when it is the old one. The learned
    // address is kept. False when the SSRC is unknown here.
    bool RenewProof(uint32_t ssrc, const Proof& proof);
    // A fresh nonce's key for the SSRC (an author or a receiver), for a sender of the core's own
    // that proves the SSRC with one key packet (the media bridge); it replaces an unspent nonce.
    // Empty when the SSRC is unknown here or its proof has no secret.
    std::string IssueProofKey(uint32_t ssrc);
    void DeleteReceiver(uint32_t authorSsrc, uint32_t receiverSsrc);
    // Removes the receiver from whichever stream lists it.
    void DeleteReceiver(uint32_t receiverSsrc);
    // Removes every receiver of the author's stream; the stream and its author's address stay.
    void DeleteAllReceivers(uint32_t authorSsrc);
    // Removes every receiver of the author's stream but those listed.
    void DeleteReceiversExcept(uint32_t authorSsrc, const std::vector<uint32_t>& kept);
    void DeleteTranslation(uint32_t authorSsrc);
    // How many receivers the author's stream lists (0 when the author is unknown).
    size_t ReceiverCount(uint32_t authorSsrc) const;
    // Whether the receiver is listed on the author's stream.
    bool HasReceiver(uint32_t authorSsrc, uint32_t receiverSsrc) const;

    TranslatorStats GetStatsSnapshot() const;

private:
    using Endpoint = std::shared_ptr<Transport::LocalEndpoint>;
    struct Local {
        Endpoint endpoint;
        Transport::Address address;  // where the datagram goes when the endpoint is closed
    };
    // The known receivers of a translation: sent to in one batch, or delivered in-process.
    struct Targets {
        std::vector<Transport::Address> remote;
        std::vector<Local> local;
    };
    using Snapshot = std::shared_ptr<const Targets>;
    using Clock = std::chrono::steady_clock;
    // What proves one SSRC's address, and which of its keys are spent.
    struct Owner {
        Proof proof;
        bool keySpent = false;  // proof.key has arrived once
        std::string nonce;      // the unspent nonce; empty: none
        std::string nonceKey;   // its key
        Clock::time_point nonceMade{};
        Clock::time_point challenged{};  // the latest challenge
    };
    // A challenge to send once the lock is released.
    struct Challenge {
        std::shared_ptr<Challenger> to;
        std::string nonce;
    };
    struct Receiver {
        Transport::Address address;  // type None until proven
        Endpoint local;              // the in-process endpoint at address, if any
        Owner owner;
    };
    struct Translation {
        Transport::Address author;  // type None until proven
        Endpoint authorLocal;       // the in-process endpoint at author, if any
        Owner owner;
        std::unordered_map<uint32_t, Receiver> receivers;
        Snapshot snapshot;  // known receiver addresses; replaced as a whole
    };

    void ForwardRtp(const uint8_t* data, uint16_t length, const Transport::Address& from);
    void ForwardRtcp(const uint8_t* data, uint16_t length, const Transport::Address& from);
    static void RebuildReceiverSnapshot(Translation& t);
    // Under mutex_: the owner's record of the SSRC, author or receiver; null when unknown.
    Owner* FindOwner(uint32_t ssrc);
    // Under mutex_: whether a datagram from `from`, whose learned address is `learned`, may be
    // taken as the SSRC's; `key` is set when its payload is one of the owner's keys (spent by
    // this arrival; such a datagram is never forwarded). An unproven one fills `challenge` when
    // the owner is due one.
    bool Admit(Owner& o, uint32_t ssrc, const Transport::Address& learned,
               const Transport::Address& from, const uint8_t* payload, size_t length, bool& key,
               Challenge& challenge);
    Endpoint FindLocal(const Transport::Address& address) const;
    // Sends (or, in-process, delivers) one datagram; from the receive thread only. `rtp`: its
    // header when it is RTP, handed on to an in-process receiver with it.
    void SendOne(const uint8_t* data, uint16_t length, const Transport::Address& to,
                 const Endpoint& local, const Common::RtpHeader* rtp);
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
