#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "translator/Proof.h"

namespace spdlog {
class logger;
}
namespace Translator {
class Translator;
}

namespace Processor {

// The server's RTP relays (translators), one per UDP port on consecutive ports, and which
// translator relays each capture device. Owned by the core; filled by Init at start-up and
// whenever saved settings change the relay layout.
//
// Devices are spread round-robin over the translators whose port is open; a translator whose
// port could not be opened is reported once by Init and never given a device.
//
// Thread-safe: one mutex is held for each whole operation, including the call into a translator
// (lock order: pool, then translator) and, in PlaceReceiver, into the viewer's list (pool, then
// the list's registry). Translators' receive threads never take the pool's lock, nor does the
// registry holding the lists.
class TranslatorPool {
public:
    TranslatorPool();
    ~TranslatorPool();
    TranslatorPool(const TranslatorPool&) = delete;
    TranslatorPool& operator=(const TranslatorPool&) = delete;

    // What AddReceiver answers: the relay port of the device's translator and the device's
    // author SSRC; port 0 when the device is not placed on the pool, or when its stream already
    // has as many receivers as one device may have (`full`).
    struct Receiver {
        uint16_t port = 0;
        uint32_t authorSsrc = 0;
        bool full = false;
        bool viewerFull = false;
        // PlaceReceiver only: the receiver SSRC on the stream (the one the viewer held, `held`,
        // or the one placed); `gone` when the viewer's entry went before it could be recorded.
        uint32_t ssrc = 0;
        bool held = false;
        bool gone = false;
    };

    // Receivers of one device's stream that one viewer may hold at once: the one the server
    // offers (its rejoins and the author's repeats reuse it) and the live browser peers it
    // subscribes with, each of which gives its receiver back when it ends.
    static constexpr size_t kMaxReceiversPerViewer = 16;

    // A viewer's list of receiver SSRCs as PlaceReceiver reads and extends it, under the pool's
    // lock (so the list's own lock is taken inside the pool's, never the other way round).
    struct ViewerList {
        std::function<std::vector<uint32_t>()> read;
        // Adds the SSRC to the list; false when the viewer's entry is gone.
        std::function<bool(uint32_t)> record;
    };

    // Sums of the translators' counters.
    struct Stats {
        uint32_t active_translations = 0;
        uint32_t active_receivers = 0;
        uint64_t rtp_in_packets_total = 0;
        uint64_t rtp_in_bytes_total = 0;
        uint64_t rtp_out_packets_total = 0;
        uint64_t rtp_out_bytes_total = 0;
        uint64_t unproven_dropped_total = 0;
    };

    // Drops every translator and device, then opens count ports from startPort (IPv6 when ipv6).
    // The old ports are closed before any new one is bound. startPort 0: the system chooses the
    // first port, and the others follow it.
    void Init(uint16_t count, uint16_t startPort, bool ipv6);
    // Places a capture device's stream on the next open translator and answers its port; a
    // device already placed keeps its translator and first author. 0 when no port is open.
    uint16_t AddTranslation(uint32_t deviceId, uint32_t authorSsrc,
                            const Translator::Proof& author);
    // Subscribes a receiver SSRC to a device's stream. The proof is the receiving session's,
    // for that SSRC. A device's stream takes at most [Translator] MaxReceiversPerDevice
    // receivers; a new one beyond that is refused.
    Receiver AddReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                         const Translator::Proof& receiver);
    // The same for a viewer holding viewerSsrcs: refused as well (`viewerFull`) when
    // kMaxReceiversPerViewer of them are already receivers of the stream.
    Receiver AddReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                         const Translator::Proof& receiver,
                         const std::vector<uint32_t>& viewerSsrcs);
    // Subscribes a viewer's SSRC to a device's stream and records it in the viewer's list in one
    // step, so that two placements for one viewer never both see a list without the other's
    // receiver. With reuseHeld, a viewer already holding a receiver of the stream is answered
    // that one (`held`) and nothing is placed. Refused as AddReceiver refuses (the viewer's
    // list read in the same step); refused (`gone`) as well when the viewer's entry went before
    // the SSRC was recorded, the receiver just placed taken off the stream again.
    Receiver PlaceReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                           const Translator::Proof& receiver, const ViewerList& viewer,
                           bool reuseHeld);
    // Unsubscribes those of the SSRCs that are receivers of the device's stream; answers the
    // ones it took off.
    std::vector<uint32_t> WithdrawReceivers(uint32_t deviceId, const std::vector<uint32_t>& ssrcs);
    // Where a placed device's stream is relayed, as AddReceiver answers it, without subscribing
    // anyone.
    Receiver Find(uint32_t deviceId) const;
    // The first of the SSRCs that is a receiver of the device's stream; 0 when none is.
    uint32_t ReceiverOf(uint32_t deviceId, const std::vector<uint32_t>& ssrcs) const;
    void DeleteReceiver(uint32_t deviceId, uint32_t receiverSsrc);
    // Removes each SSRC as a receiver from whichever stream of any translator lists it.
    void DeleteReceivers(const std::vector<uint32_t>& receiverSsrcs);
    // Unsubscribes every receiver of a placed device's stream; the device stays placed.
    void DeleteAllReceivers(uint32_t deviceId);
    // What a session that has left a conference keeps on the relay, because a conference it is
    // in now gives it: receivers of its devices' streams (device id, receiver SSRC), and the
    // devices of others whose streams it may still receive.
    struct Kept {
        std::vector<std::pair<uint32_t, uint32_t>> receivers;
        std::vector<uint32_t> sources;
    };
    // Unsubscribes every receiver of the devices' streams, and takes each of the SSRCs off
    // whichever stream lists it, except what `kept` names. `kept` is asked under the pool's
    // lock (it may read the registries, never the pool), so no placement comes between its
    // answer and the withdrawal. Answers the SSRCs that were not kept.
    std::vector<uint32_t> WithdrawUnkept(const std::vector<uint32_t>& devices,
                                         const std::vector<uint32_t>& ssrcs,
                                         const std::function<Kept()>& kept);
    void DeleteTranslation(uint32_t deviceId);
    // The SSRC (an author's or a receiver's, on whichever translator holds it) is proven by this
    // proof from now on, the old one no longer (Translator::RenewProof).
    void RenewProof(uint32_t ssrc, const Translator::Proof& proof);
    // A fresh one-time key for an SSRC of the device's stream (its author or one of its
    // receivers), for a sender of the core's own (Translator::IssueProofKey); empty when the
    // device is not placed or the SSRC is not on its stream.
    std::string IssueProofKey(uint32_t deviceId, uint32_t ssrc);

    // Open relay ports, in port order.
    std::vector<uint16_t> GetPorts() const;
    // Number of open relay ports.
    uint16_t GetCount() const;
    // The first open port; 0 when none is open.
    uint16_t GetStartPort() const;
    // Whether the port is one of the open relay ports.
    bool IsRelayPort(uint16_t port) const;
    Stats GetStatsSnapshot() const;

private:
    using TranslatorPtr = std::shared_ptr<Translator::Translator>;
    struct Translation {
        uint32_t authorSsrc = 0;
        TranslatorPtr translator;
    };

    // Under mutex_: the bounds of AddReceiver checked and the receiver added.
    Receiver AddReceiverLocked(const Translation& t, uint32_t receiverSsrc,
                               const Translator::Proof& receiver,
                               const std::vector<uint32_t>& viewerSsrcs);

    mutable std::mutex mutex_;
    std::vector<TranslatorPtr> translators_;                  // guarded by mutex_; open ones
    std::unordered_map<uint32_t, Translation> translations_;  // guarded by mutex_
    size_t next_ = 0;                                         // guarded by mutex_
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
