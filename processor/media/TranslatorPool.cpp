/*
 * Spreads devices over a set of relay ports and remembers which translator carries which device.
 * AddTranslation takes the translators in turn and enters the device in translations_; receiver
 * calls that name a device look it up there and act on its translator under the author's SSRC. One
 * mutex guards the containers and the turn, and it stays held while PlaceReceiver and
 * WithdrawUnkept run their callbacks, so that a viewer's list and the relay change in step. Init
 * has to come first: without translators no device is taken and port 0 is returned.
 */
#include "processor/media/TranslatorPool.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Logger.h"
#include "common/Settings.h"
#include "translator/Translator.h"

namespace Processor {

TranslatorPool::TranslatorPool()
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)) {}

TranslatorPool::~TranslatorPool() = default;

// Calling this again drops all devices along with the old ports. Ports run upwards from startPort:
// 5000 with a count of 3 tries 5000, 5001 and 5002, and if 5001 cannot be opened the pool works
// with the other two.
void TranslatorPool::Init(uint16_t count, uint16_t startPort, bool ipv6) {
    std::lock_guard lock(mutex_);
    translations_.clear();
    translators_.clear();  // the pool is their only holder: their ports close here
    next_ = 0;
    uint16_t first = startPort;
    for (uint16_t i = 0; i < count; ++i) {
        const auto port = static_cast<uint16_t>(first == 0 ? 0 : first + i);
        auto t = std::make_shared<Translator::Translator>();
        if (!t->Start(port, ipv6)) {
            error_->error(
                "TranslatorPool :: relay port {0} could not be opened; it takes no devices", port);
            if (i == 0 && first == 0) break;  // the system had no port to give
            continue;
        }
        // With startPort 0 the system picks the first port and the rest follow it. If it gives
        // 41000, the next ones tried are 41001 and 41002.
        if (i == 0 && first == 0) first = t->GetPort();
        translators_.push_back(std::move(t));
    }
    if (translators_.empty()) {
        error_->error("TranslatorPool :: no relay port is open; media cannot be relayed");
    } else {
        system_->info("TranslatorPool :: {0} relay port(s) open from {1}", translators_.size(),
                      translators_.front()->GetPort());
    }
}

uint16_t TranslatorPool::AddTranslation(uint32_t deviceId, uint32_t authorSsrc,
                                        const Translator::Proof& author) {
    std::lock_guard lock(mutex_);
    if (translators_.empty()) return 0;
    TranslatorPtr taken = translators_[next_ % translators_.size()];
    // The turn wraps round: with three translators and next_ at 2 the third is taken and next_
    // becomes 0. It moves on even when the device turns out to be known.
    next_ = (next_ + 1) % translators_.size();
    // A device already relayed stays on its translator, so announcing it again does not move a
    // running stream to another port.
    if (auto it = translations_.find(deviceId); it != translations_.end()) {
        return it->second.translator->GetPort();
    }
    translations_.emplace(deviceId, Translation{authorSsrc, taken});
    taken->AddTranslation(authorSsrc, author);
    return taken->GetPort();
}

TranslatorPool::Receiver TranslatorPool::AddReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                                                     const Translator::Proof& receiver) {
    // With an empty viewer list the per-viewer count stays 0, so just the limit per device
    // applies.
    return AddReceiver(deviceId, receiverSsrc, receiver, {});
}

TranslatorPool::Receiver TranslatorPool::AddReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                                                     const Translator::Proof& receiver,
                                                     const std::vector<uint32_t>& viewerSsrcs) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return {};
    return AddReceiverLocked(it->second, receiverSsrc, receiver, viewerSsrcs);
}

// The caller must hold the mutex. A refusal gives port 0 with a flag for the limit that was met.
TranslatorPool::Receiver TranslatorPool::AddReceiverLocked(
    const Translation& translation, uint32_t receiverSsrc, const Translator::Proof& receiver,
    const std::vector<uint32_t>& viewerSsrcs) {
    // A setting of 0 or below counts as 1. Without this a negative value would turn into a huge
    // size_t and lift the limit.
    const size_t most = static_cast<size_t>(
        std::max(1, Common::Read(Common::Settings::kTranslatorMaxReceiversPerDevice)));
    const auto& t = *translation.translator;
    const uint32_t author = translation.authorSsrc;
    // An SSRC that already receives the device adds nobody, so it skips both limits and goes on to
    // the translator with the proof given.
    if (!t.HasReceiver(author, receiverSsrc)) {
        // Tested before adding: with a limit of 2, the third receiver is the first one refused.
        if (t.ReceiverCount(author) >= most) return {0, author, true};
        size_t held = 0;
        for (uint32_t ssrc : viewerSsrcs) {
            if (ssrc != receiverSsrc && t.HasReceiver(author, ssrc)) ++held;
        }
        if (held >= kMaxReceiversPerViewer) return {0, author, false, true};
    }
    translation.translator->AddReceiver(author, receiverSsrc, receiver);
    return {translation.translator->GetPort(), author};
}

// Reads the viewer's list, places the receiver and records it under one lock. Two calls for the
// same viewer thus cannot both find that it has no receiver and place one each.
TranslatorPool::Receiver TranslatorPool::PlaceReceiver(uint32_t deviceId, uint32_t receiverSsrc,
                                                       const Translator::Proof& receiver,
                                                       const ViewerList& viewer, bool reuseHeld) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return {};
    const Translation& translation = it->second;
    const std::vector<uint32_t> ssrcs = viewer.read();
    // The first SSRC that already receives the device is returned as held. The new SSRC and the
    // proof are then not used.
    if (reuseHeld) {
        for (uint32_t ssrc : ssrcs) {
            if (translation.translator->HasReceiver(translation.authorSsrc, ssrc)) {
                Receiver r{translation.translator->GetPort(), translation.authorSsrc};
                r.ssrc = ssrc;
                r.held = true;
                return r;
            }
        }
    }
    Receiver r = AddReceiverLocked(translation, receiverSsrc, receiver, ssrcs);
    if (r.port == 0) return r;
    r.ssrc = receiverSsrc;
    if (!viewer.record(receiverSsrc)) {
        // Its entry went (a logout took what it listed): nobody would ever take this one off.
        translation.translator->DeleteReceiver(translation.authorSsrc, receiverSsrc);
        r.port = 0;
        r.gone = true;
    }
    return r;
}

// Returns exactly what was taken off, so the caller can strike those SSRCs from the viewer's list
// and leave the others.
std::vector<uint32_t> TranslatorPool::WithdrawReceivers(uint32_t deviceId,
                                                        const std::vector<uint32_t>& ssrcs) {
    std::vector<uint32_t> taken;
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return taken;
    Translator::Translator& t = *it->second.translator;
    for (uint32_t ssrc : ssrcs) {
        if (!t.HasReceiver(it->second.authorSsrc, ssrc)) continue;
        t.DeleteReceiver(it->second.authorSsrc, ssrc);
        taken.push_back(ssrc);
    }
    return taken;
}

// Returns the first match in the order given; 0 means none of them receives the device or the
// device is not relayed.
uint32_t TranslatorPool::ReceiverOf(uint32_t deviceId, const std::vector<uint32_t>& ssrcs) const {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return 0;
    for (uint32_t ssrc : ssrcs) {
        if (it->second.translator->HasReceiver(it->second.authorSsrc, ssrc)) return ssrc;
    }
    return 0;
}

// Fills in the port and the author's SSRC; port 0 tells the caller that the device is not relayed.
TranslatorPool::Receiver TranslatorPool::Find(uint32_t deviceId) const {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return {};
    return {it->second.translator->GetPort(), it->second.authorSsrc};
}

void TranslatorPool::DeleteReceiver(uint32_t deviceId, uint32_t receiverSsrc) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return;
    it->second.translator->DeleteReceiver(it->second.authorSsrc, receiverSsrc);
}

void TranslatorPool::DeleteReceivers(const std::vector<uint32_t>& receiverSsrcs) {
    if (receiverSsrcs.empty()) return;
    std::lock_guard lock(mutex_);
    for (const TranslatorPtr& t : translators_) {
        // No device is named here, so the SSRC is tried on every translator.
        for (uint32_t ssrc : receiverSsrcs) t->DeleteReceiver(ssrc);
    }
}

// Clears the receivers but keeps the device itself and its port, so new ones can be added later.
void TranslatorPool::DeleteAllReceivers(uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return;
    it->second.translator->DeleteAllReceivers(it->second.authorSsrc);
}

std::vector<uint32_t> TranslatorPool::WithdrawUnkept(const std::vector<uint32_t>& devices,
                                                     const std::vector<uint32_t>& ssrcs,
                                                     const std::function<Kept()>& kept) {
    std::vector<uint32_t> taken;
    std::lock_guard lock(mutex_);
    // Asked with the lock held, so no receiver can be placed between the answer and the removal.
    // An empty function means nothing is kept.
    const Kept keep = kept ? kept() : Kept{};
    std::vector<uint32_t> stay;
    for (uint32_t deviceId : devices) {
        auto it = translations_.find(deviceId);
        if (it == translations_.end()) continue;
        stay.clear();
        // Picks this device's exceptions. With kept pairs (5,100) and (7,101), device 5 keeps
        // receiver 100, device 7 keeps 101, and device 9 loses all of its receivers.
        for (const auto& [device, ssrc] : keep.receivers) {
            if (device == deviceId) stay.push_back(ssrc);
        }
        if (stay.empty()) {
            it->second.translator->DeleteAllReceivers(it->second.authorSsrc);
        } else {
            it->second.translator->DeleteReceiversExcept(it->second.authorSsrc, stay);
        }
    }
    // Second direction: an SSRC the session receives with stays if at least one kept source still
    // sends to it.
    for (uint32_t ssrc : ssrcs) {
        bool received = false;
        for (uint32_t source : keep.sources) {
            auto it = translations_.find(source);
            if (it != translations_.end() &&
                it->second.translator->HasReceiver(it->second.authorSsrc, ssrc)) {
                received = true;
                break;
            }
        }
        if (received) continue;
        // The device behind the SSRC is not known at this point, so all translators are told. The
        // SSRC is returned even if none of them had it, which lets the caller clear it from its
        // list.
        for (const TranslatorPtr& t : translators_) t->DeleteReceiver(ssrc);
        taken.push_back(ssrc);
    }
    return taken;
}

void TranslatorPool::DeleteTranslation(uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return;
    // The translator is told first, because the author SSRC it needs is read from the entry erased
    // next.
    it->second.translator->DeleteTranslation(it->second.authorSsrc);
    translations_.erase(it);
}

void TranslatorPool::RenewProof(uint32_t ssrc, const Translator::Proof& proof) {
    std::lock_guard lock(mutex_);
    // The pool maps devices, not SSRCs, to translators, so the new proof is handed to all of them.
    for (const TranslatorPtr& t : translators_) t->RenewProof(ssrc, proof);
}

std::string TranslatorPool::IssueProofKey(uint32_t deviceId, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(deviceId);
    if (it == translations_.end()) return {};
    const auto& t = *it->second.translator;
    // A key is issued just for the device's author or one of its present receivers; another SSRC
    // gets an empty string.
    if (ssrc != it->second.authorSsrc && !t.HasReceiver(it->second.authorSsrc, ssrc)) return {};
    return it->second.translator->IssueProofKey(ssrc);
}

std::vector<uint16_t> TranslatorPool::GetPorts() const {
    std::lock_guard lock(mutex_);
    std::vector<uint16_t> ports;
    ports.reserve(translators_.size());
    for (const TranslatorPtr& t : translators_) ports.push_back(t->GetPort());
    return ports;
}

uint16_t TranslatorPool::GetCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint16_t>(translators_.size());
}

// The first port that did open, which may differ from the one asked for: if 5000 failed and 5001
// opened, this gives 5001.
uint16_t TranslatorPool::GetStartPort() const {
    std::lock_guard lock(mutex_);
    return translators_.empty() ? 0 : translators_.front()->GetPort();
}

bool TranslatorPool::IsRelayPort(uint16_t port) const {
    // Port 0 stands for no port throughout the pool, so it is turned down before the search.
    if (port == 0) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(translators_.begin(), translators_.end(),
                       [port](const TranslatorPtr& t) { return t->GetPort() == port; });
}

TranslatorPool::Stats TranslatorPool::GetStatsSnapshot() const {
    std::lock_guard lock(mutex_);
    Stats total;
    // The translators are read one after another, and the sums cover those now in the pool, so the
    // totals start afresh after Init.
    for (const TranslatorPtr& t : translators_) {
        const Translator::TranslatorStats s = t->GetStatsSnapshot();
        total.active_translations += s.active_translations;
        total.active_receivers += s.active_receivers;
        total.rtp_in_packets_total += s.rtp_in_packets_total;
        total.rtp_in_bytes_total += s.rtp_in_bytes_total;
        total.rtp_out_packets_total += s.rtp_out_packets_total;
        total.rtp_out_bytes_total += s.rtp_out_bytes_total;
        total.unproven_dropped_total += s.unproven_dropped_total;
    }
    return total;
}

}  // namespace Processor
