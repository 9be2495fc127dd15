/*
 * Relays RTP from an author to the receivers registered under its SSRC, and RTCP APP packets from
 * a receiver back to its author. The socket's callbacks enter at ForwardRtp and ForwardRtcp, which
 * look up the tables under mutex_ and send after releasing it, RTP from an immutable snapshot of
 * targets. Addresses are learned from RTP alone, once Admit accepts the packet. receiverAuthors_
 * maps a receiver's SSRC to its author and has to change together with the receiver maps. A
 * translation must exist before its receivers are added.
 */
#include "translator/Translator.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Crypto.h"
#include "common/Logger.h"
#include "common/RtpHeader.h"
#include "translator/PeerAddress.h"
#include "transport/LocalEndpoint.h"
#include "transport/LocalEndpoints.h"
#include "transport/ProxyPorts.h"
#include "transport/RTPSocket.h"

namespace Translator {

namespace {

// The smallest APP packet: 4 bytes of flags, type and length, 4 of sender SSRC and 4 of name.
constexpr size_t kRtcpHeader = 12;
constexpr uint8_t kRtcpApp = 204;

// Reads 4 bytes, so the caller checks the length first. The casts come before the shifts because a
// byte of 0x80 or more shifted by 24 does not fit a signed int.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Translator::Translator()
    : socket_(std::make_unique<Transport::RTPSocket>()),
      system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)) {
    // The callbacks capture this, so the socket must be stopped before the object goes; the
    // destructor does so through Stop().
    socket_->SetRawReceiver(
        [this](const uint8_t* data, uint16_t length, const Transport::Address& from) {
            ForwardRtp(data, length, from);
        },
        [this](const uint8_t* data, uint16_t length, const Transport::Address& from) {
            ForwardRtcp(data, length, from);
        });
}

Translator::~Translator() { Stop(); }

bool Translator::Start(uint16_t port, bool ipv6) {
    // A second call changes nothing and reports whether the port is open. running_ stays set after
    // a failed open, so another attempt needs Stop() first.
    if (running_.exchange(true)) return IsOpen();
    // Reset before the socket starts, since its callbacks may update these as soon as it is open.
    rtpInPackets_ = 0;
    rtpInBytes_ = 0;
    rtpOutPackets_ = 0;
    rtpOutBytes_ = 0;
    unprovenDropped_ = 0;
    echoWindow_ = {};
    echoesInWindow_ = 0;
    socket_->Start(ipv6 ? Transport::Address::IPv6 : Transport::Address::IPv4, port);
    if (!socket_->Runned()) {
        port_ = port;
        if (error_) {
            error_->error("Translator[{0}] could not open its port; it relays nothing", port);
        }
        return false;
    }
    // From here on the port is what the socket reports as bound; FindLocal and the challenges use
    // this number.
    port_ = socket_->GetBindedPort();
    if (system_) {
        system_->info("Translator[{0}] started (batch_send: {1})", port_.load(),
                      batchSend_ ? "Y" : "N");
    }
    return true;
}

void Translator::Stop() {
    if (!running_.load()) return;
    // Stopped without mutex_ held: the receive callbacks take that lock, so waiting for them while
    // holding it would deadlock.
    socket_->Stop();
    const uint16_t port = port_.exchange(0);
    {
        std::lock_guard lock(mutex_);
        translations_.clear();
        receiverAuthors_.clear();
    }
    // Cleared last: until then Start() does not reopen the socket and SetBatchSendEnabled() has no
    // effect.
    running_ = false;
    if (system_) system_->info("Translator[{0}] ended", port);
}

bool Translator::IsOpen() const { return running_.load() && socket_->Runned(); }

void Translator::SetBatchSendEnabled(bool enabled) {
    // ForwardRtp reads the flag without mutex_, so it is changed only while stopped. A call while
    // running is dropped, not deferred.
    if (!running_.load()) batchSend_ = enabled;
}

void Translator::AddTranslation(uint32_t authorSsrc, const Proof& author) {
    std::lock_guard lock(mutex_);
    auto [it, added] = translations_.try_emplace(authorSsrc);
    // A known author keeps its proof, learned address and receivers; RenewProof is the way to
    // change the proof.
    if (!added) return;
    it->second.owner.proof = author;
    // An empty list, not null: ForwardRtp returns on null before it counts, so packets of an
    // author without receivers would be missing from the input totals.
    it->second.snapshot = std::make_shared<const Targets>();
    if (system_) {
        system_->trace("Translator[{0}] added translation (author_ssrc: {1})", port_.load(),
                       authorSsrc);
    }
}

void Translator::AddReceiver(uint32_t authorSsrc, uint32_t receiverSsrc, const Proof& receiver) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(authorSsrc);
    if (it == translations_.end()) return;
    // A receiver SSRC belongs to one author at a time. If 7 is registered under author 1,
    // AddReceiver(2, 7, ...) removes it from 1 and rebuilds that snapshot, so author 1 stops
    // reaching it. The learned address goes with the old entry, and 7 has to be admitted again
    // under author 2.
    if (auto ra = receiverAuthors_.find(receiverSsrc);
        ra != receiverAuthors_.end() && ra->second != authorSsrc) {
        if (auto old = translations_.find(ra->second); old != translations_.end()) {
            old->second.receivers.erase(receiverSsrc);
            RebuildReceiverSnapshot(old->second);
        }
    }
    receiverAuthors_[receiverSsrc] = authorSsrc;
    auto [r, added] = it->second.receivers.try_emplace(receiverSsrc);
    // Already registered under this author: its proof and learned address stay as they are.
    if (!added) return;
    r->second.owner.proof = receiver;
    RebuildReceiverSnapshot(it->second);
    if (system_) {
        system_->trace(
            "Translator[{0}] added receiver to translation (author_ssrc: {1}, receiver_ssrc: {2})",
            port_.load(), authorSsrc, receiverSsrc);
    }
}

// Looks for an author first and then for a receiver, the order ForwardRtp uses, so both settle on
// the same owner. The pointer leads into the maps: hold mutex_ for the call and for as long as the
// pointer is used.
Translator::Owner* Translator::FindOwner(uint32_t ssrc) {
    if (auto it = translations_.find(ssrc); it != translations_.end()) return &it->second.owner;
    const auto ra = receiverAuthors_.find(ssrc);
    if (ra == receiverAuthors_.end()) return nullptr;
    const auto a = translations_.find(ra->second);
    if (a == translations_.end()) return nullptr;
    const auto r = a->second.receivers.find(ssrc);
    return r == a->second.receivers.end() ? nullptr : &r->second.owner;
}

// Replaces the proof and drops the pending nonce and challenge time, which belong to the old one.
// The learned address is kept outside Owner, so a peer already admitted goes on without proving
// itself again.
bool Translator::RenewProof(uint32_t ssrc, const Proof& proof) {
    std::lock_guard lock(mutex_);
    Owner* o = FindOwner(ssrc);
    if (!o) return false;
    // The same first key (the same token) has been on the wire already if it was spent.
    const bool spent =
        o->keySpent && !proof.key.empty() && Common::ConstantTimeEqual(proof.key, o->proof.key);
    *o = Owner{};
    o->proof = proof;
    // Restored after the reset above; a key that differs from the old one starts unspent.
    o->keySpent = spent;
    return true;
}

std::string Translator::IssueProofKey(uint32_t ssrc) {
    std::string nonce = MakeNonce();
    std::lock_guard lock(mutex_);
    Owner* o = FindOwner(ssrc);
    if (!o) return {};
    std::string key = ProofKey(o->proof.secret, ssrc, nonce);
    // Nothing is stored when no key can be made, so a nonce already pending stays usable.
    if (key.empty()) return {};
    // An SSRC has one nonce key at a time. This replaces a pending one, even one already sent in a
    // challenge, and the older key no longer matches in Admit.
    o->nonce = std::move(nonce);
    o->nonceKey = key;
    o->nonceMade = Clock::now();
    return key;
}

size_t Translator::ReceiverCount(uint32_t authorSsrc) const {
    std::lock_guard lock(mutex_);
    const auto it = translations_.find(authorSsrc);
    return it == translations_.end() ? 0 : it->second.receivers.size();
}

bool Translator::HasReceiver(uint32_t authorSsrc, uint32_t receiverSsrc) const {
    std::lock_guard lock(mutex_);
    const auto it = translations_.find(authorSsrc);
    return it != translations_.end() && it->second.receivers.count(receiverSsrc) != 0;
}

void Translator::DeleteReceiver(uint32_t authorSsrc, uint32_t receiverSsrc) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(authorSsrc);
    if (it == translations_.end() || it->second.receivers.erase(receiverSsrc) == 0) return;
    // The index entry is removed only while it still names this author, so a registration under
    // another author is left alone.
    if (auto ra = receiverAuthors_.find(receiverSsrc);
        ra != receiverAuthors_.end() && ra->second == authorSsrc) {
        receiverAuthors_.erase(ra);
    }
    // Without the rebuild, ForwardRtp would go on sending to the deleted receiver from the old
    // list.
    RebuildReceiverSnapshot(it->second);
    if (system_) {
        system_->trace(
            "Translator[{0}] deleted receiver from translation (author_ssrc: {1}, receiver_ssrc: "
            "{2})",
            port_.load(), authorSsrc, receiverSsrc);
    }
}

void Translator::DeleteReceiver(uint32_t receiverSsrc) {
    uint32_t author = 0;
    {
        std::lock_guard lock(mutex_);
        auto ra = receiverAuthors_.find(receiverSsrc);
        if (ra == receiverAuthors_.end()) return;
        author = ra->second;
    }
    // Called after the lock is released, since this overload takes mutex_ itself. If the receiver
    // moves to another author in between, the overload finds nothing under the old one and the new
    // registration stays.
    DeleteReceiver(author, receiverSsrc);
}

void Translator::DeleteAllReceivers(uint32_t authorSsrc) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(authorSsrc);
    if (it == translations_.end() || it->second.receivers.empty()) return;
    // The index is cleared first, while the receiver map still lists the SSRCs to look up.
    for (const auto& [ssrc, receiver] : it->second.receivers) {
        if (auto ra = receiverAuthors_.find(ssrc);
            ra != receiverAuthors_.end() && ra->second == authorSsrc) {
            receiverAuthors_.erase(ra);
        }
    }
    it->second.receivers.clear();
    RebuildReceiverSnapshot(it->second);
    if (system_) {
        system_->trace("Translator[{0}] deleted every receiver of translation (author_ssrc: {1})",
                       port_.load(), authorSsrc);
    }
}

// Removes the author's receivers that are not in kept; an SSRC in kept that is not registered is
// ignored. With receivers 5, 6 and 7 and kept {6, 9}, 5 and 7 go, 6 stays and 9 is not added.
void Translator::DeleteReceiversExcept(uint32_t authorSsrc, const std::vector<uint32_t>& kept) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(authorSsrc);
    if (it == translations_.end() || it->second.receivers.empty()) return;
    auto& receivers = it->second.receivers;
    bool changed = false;
    for (auto r = receivers.begin(); r != receivers.end();) {
        if (std::find(kept.begin(), kept.end(), r->first) != kept.end()) {
            ++r;
            continue;
        }
        if (auto ra = receiverAuthors_.find(r->first);
            ra != receiverAuthors_.end() && ra->second == authorSsrc) {
            receiverAuthors_.erase(ra);
        }
        // erase() returns the next element, so the loop does not advance r here. The index lookup
        // above has to come first because it reads r->first.
        r = receivers.erase(r);
        changed = true;
    }
    // One rebuild after the loop covers all removals.
    if (changed) RebuildReceiverSnapshot(it->second);
}

void Translator::DeleteTranslation(uint32_t authorSsrc) {
    std::lock_guard lock(mutex_);
    auto it = translations_.find(authorSsrc);
    if (it == translations_.end()) return;
    for (const auto& [ssrc, receiver] : it->second.receivers) {
        if (auto ra = receiverAuthors_.find(ssrc);
            ra != receiverAuthors_.end() && ra->second == authorSsrc) {
            receiverAuthors_.erase(ra);
        }
    }
    // The snapshot goes with its translation and needs no rebuild. A ForwardRtp call that has
    // already taken it keeps the list alive and finishes its sends.
    translations_.erase(it);
    if (system_) {
        system_->trace("Translator[{0}] deleted translation (author_ssrc: {1})", port_.load(),
                       authorSsrc);
    }
}

TranslatorStats Translator::GetStatsSnapshot() const {
    TranslatorStats s;
    // The counters are read one by one without the lock, so under traffic they may stem from
    // slightly different moments. The table sizes below are consistent with each other, being read
    // under mutex_.
    s.port = port_.load(std::memory_order_relaxed);
    s.rtp_in_packets_total = rtpInPackets_.load(std::memory_order_relaxed);
    s.rtp_in_bytes_total = rtpInBytes_.load(std::memory_order_relaxed);
    s.rtp_out_packets_total = rtpOutPackets_.load(std::memory_order_relaxed);
    s.rtp_out_bytes_total = rtpOutBytes_.load(std::memory_order_relaxed);
    s.unproven_dropped_total = unprovenDropped_.load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    s.active_translations = static_cast<uint32_t>(translations_.size());
    for (const auto& [ssrc, t] : translations_) {
        // Counts registered receivers, including those whose address is not learned yet.
        s.active_receivers += static_cast<uint32_t>(t.receivers.size());
    }
    return s;
}

// Builds a new list instead of editing the current one, which ForwardRtp may be reading without
// the lock. The caller holds mutex_ and must call this after a change to a receiver's address or
// endpoint, because the list holds copies.
void Translator::RebuildReceiverSnapshot(Translation& t) {
    auto list = std::make_shared<Targets>();
    for (const auto& [ssrc, r] : t.receivers) {
        // Registered but not admitted yet: there is nowhere to send.
        if (r.address.type == Transport::Address::None) continue;
        if (r.local) {
            // The address is kept beside the endpoint so that SendOne can fall back to the socket.
            list->local.push_back(Local{r.local, r.address});
        } else {
            list->remote.push_back(r.address);
        }
    }
    t.snapshot = std::move(list);
}

// Called when an address is learned, under mutex_: the table's own mutex is held only for its
// lookup and calls nothing, so the two never wait on each other.
Translator::Endpoint Translator::FindLocal(const Transport::Address& address) const {
    return Transport::LocalEndpoints::Find(address, port_.load(std::memory_order_relaxed));
}

void Translator::SendOne(const uint8_t* data, uint16_t length, const Transport::Address& to,
                         const Endpoint& local, const Common::RtpHeader* rtp) {
    // An endpoint that does not take the packet is no loss: it then goes out through the socket to
    // the same address.
    if (local && local->Deliver(data, length, rtp)) return;
    socket_->SendRaw(data, length, &to);
}

// Whether a packet from `from` is the owner's: from the learned address; or carrying an unspent
// key; or from the owner's host unless a proxy socket of this process sent it (those send for
// anyone). Every key that arrives is spent, whether it was needed or not: it has been on the wire.
// The proxy table's own mutex is held only for its lookup and calls nothing, so it never waits
// on mutex_. Clock, nonce and HMAC are touched only for keys and unproven sources.
bool Translator::Admit(Owner& o, uint32_t ssrc, const Transport::Address& learned,
                       const Transport::Address& from, const uint8_t* payload, size_t length,
                       bool& key, Challenge& challenge) {
    // A key counts only as the entire payload; a key followed by other bytes is ordinary data.
    const std::string_view body(reinterpret_cast<const char*>(payload), length);
    bool proven = false;
    // The check for an empty key matters: an RTP packet without payload could otherwise match an
    // owner that has no first key.
    if (!o.proof.key.empty() && Common::ConstantTimeEqual(body, o.proof.key)) {
        key = true;
        // Read before it is set: the first arrival proves the address and a repeat does not. A
        // repeat still sets key, so even when it comes from the learned address it is not relayed.
        proven = !o.keySpent;
        o.keySpent = true;
    } else if (!o.nonceKey.empty() && Common::ConstantTimeEqual(body, o.nonceKey)) {
        key = true;
        // A key that arrives too late proves nothing, but its nonce is cleared all the same, and
        // the next challenge makes a new one.
        proven = Clock::now() - o.nonceMade < kNonceLifetime;
        o.nonce.clear();
        o.nonceKey.clear();
    }
    // While no address is learned, SamePeer is false, so the first packet has to pass by key or by
    // host.
    if (proven || SamePeer(learned, from)) return true;
    if (SameHost(from, o.proof.host) && !Transport::ProxyPorts::Holds(from)) return true;
    unprovenDropped_.fetch_add(1, std::memory_order_relaxed);
    if (!o.proof.challenger || o.proof.secret.empty()) return false;
    const auto now = Clock::now();
    if (now - o.challenged < kChallengeInterval) return false;
    // Set before the key is made, so a failed attempt also waits out the interval instead of
    // repeating the work for each datagram.
    o.challenged = now;
    // A nonce still within its lifetime is sent again rather than replaced, so an answer already
    // on its way to an earlier challenge stays valid.
    if (o.nonceKey.empty() || now - o.nonceMade >= kNonceLifetime) {
        std::string nonce = MakeNonce();
        std::string nonceKey = ProofKey(o.proof.secret, ssrc, nonce);
        if (nonceKey.empty()) return false;
        o.nonce = std::move(nonce);
        o.nonceKey = std::move(nonceKey);
        o.nonceMade = now;
    }
    // Only filled in here; ForwardRtp makes the call once mutex_ is released. The datagram itself
    // is refused and not kept for later.
    challenge.to = o.proof.challenger;
    challenge.nonce = o.nonce;
    return false;
}

void Translator::ForwardRtp(const uint8_t* data, uint16_t length, const Transport::Address& from) {
    // Only well-formed RTP is relayed (padding checked too): the proof below compares the
    // payload without its padding.
    if (!data) return;
    const auto rtp = Common::RtpHeader::Parse({data, length});
    if (!rtp) return;
    const uint8_t* payload = data + rtp->headerSize;
    const size_t payloadLength = rtp->payloadSize;
    const uint32_t ssrc = rtp->ssrc;
    Snapshot targets;
    Challenge challenge;
    {
        std::lock_guard lock(mutex_);
        bool key = false;
        if (auto it = translations_.find(ssrc); it != translations_.end()) {
            Translation& t = it->second;
            if (Admit(t.owner, ssrc, t.author, from, payload, payloadLength, key, challenge)) {
                if (!SamePeer(t.author, from)) {
                    t.author = from;
                    // Looked up when the address changes, not for each packet; the result is used
                    // for the RTCP that receivers send back.
                    t.authorLocal = FindLocal(from);
                } else if (t.authorLocal && !t.authorLocal->IsOpen()) {
                    t.authorLocal = FindLocal(from);  // as for a receiver, below
                }
                // A key is proof only: it never reaches the receivers.
                if (!key) targets = t.snapshot;
            }
        } else if (auto ra = receiverAuthors_.find(ssrc); ra != receiverAuthors_.end()) {
            // RTP under a receiver's SSRC is not relayed: targets stays null, and the packet
            // serves to teach or refresh where that receiver is reached.
            auto a = translations_.find(ra->second);
            if (a == translations_.end()) return;
            auto r = a->second.receivers.find(ssrc);
            if (r == a->second.receivers.end()) return;
            Receiver& receiver = r->second;
            if (Admit(receiver.owner, ssrc, receiver.address, from, payload, payloadLength, key,
                      challenge)) {
                if (!SamePeer(receiver.address, from)) {
                    receiver.address = from;
                    receiver.local = FindLocal(from);
                    RebuildReceiverSnapshot(a->second);
                } else if (receiver.local && !receiver.local->IsOpen()) {
                    // Its endpoint has closed since (a socket on that port may come and go):
                    // the address stays proven; only where it leads is looked up again.
                    receiver.local = FindLocal(from);
                    RebuildReceiverSnapshot(a->second);
                }
            }
        } else {
            // An SSRC that is neither author nor receiver leaves no trace: no counter changes and
            // nobody is challenged.
            return;
        }
    }
    // Outside mutex_, so that the challenger may call back into this class without deadlock.
    if (challenge.to) {
        challenge.to->Challenge(ssrc, port_.load(std::memory_order_relaxed), challenge.nonce);
    }
    // Null for refused packets, keys and receivers' packets, so the totals below cover relayed
    // media alone. An author without reachable receivers has an empty list and still counts as
    // input.
    if (!targets) return;
    rtpInPackets_.fetch_add(1, std::memory_order_relaxed);
    rtpInBytes_.fetch_add(length, std::memory_order_relaxed);
    const auto remote = static_cast<uint32_t>(targets->remote.size());
    const auto n = remote + static_cast<uint32_t>(targets->local.size());
    if (n == 0) return;
    if (batchSend_) {
        if (remote > 0) socket_->SendRawBatch(data, length, targets->remote.data(), remote);
    } else {
        for (const Transport::Address& to : targets->remote) socket_->SendRaw(data, length, &to);
    }
    // In-process receivers get it now, on this thread, with the header read above; the batch
    // above leaves at the end of the receive burst.
    for (const Local& to : targets->local) SendOne(data, length, to.address, to.endpoint, &*rtp);
    // Counts the targets addressed, not confirmed deliveries: one 200-byte packet to 3 receivers
    // adds 3 packets and 600 bytes.
    rtpOutPackets_.fetch_add(n, std::memory_order_relaxed);
    // Widened before multiplying: 70000 targets times 65535 bytes would not fit in 32 bits.
    rtpOutBytes_.fetch_add(uint64_t{n} * length, std::memory_order_relaxed);
}

// Limits UDP test replies to kEchoBurst per window, for all senders together. A window opens with
// the first test after the previous one has run out. The two fields are not guarded by mutex_, so
// this belongs on the receive path alone.
bool Translator::AllowEcho() {
    const auto now = std::chrono::steady_clock::now();
    if (now - echoWindow_ >= kEchoInterval) {
        echoWindow_ = now;
        echoesInWindow_ = 0;
    }
    // A refused test is not counted and does not prolong the window.
    if (echoesInWindow_ >= kEchoBurst) return false;
    ++echoesInWindow_;
    return true;
}

void Translator::ForwardRtcp(const uint8_t* data, uint16_t length, const Transport::Address& from) {
    if (!data || length < kRtcpHeader || (data[0] >> 6) != 2 || data[1] != kRtcpApp) return;
    // The length field counts 32-bit words less one: a value of 2 gives (2 + 1) * 4 = 12 bytes,
    // the least accepted.
    const size_t declared = ((size_t{data[2]} << 8 | data[3]) + 1) * 4;
    // A packet cut short is dropped. Bytes after the declared end are tolerated and sent on with
    // the rest, since the sends below use the datagram's length.
    if (declared < kRtcpHeader || declared > length) return;
    // A test is answered before any SSRC lookup, so an unregistered sender gets its datagram back
    // too; that is why AllowEcho comes first.
    if (Be32(data + 8) == kUdpTestCommand) {
        if (!AllowEcho()) return;
        if (system_) {
            system_->trace("Translator[{0}] received UDP test (sender_address: {1})", port_.load(),
                           from.toString());
        }
        socket_->SendRaw(data, length, &from);
        return;
    }
    const uint32_t sender = Be32(data + 4);
    Transport::Address author;
    Endpoint authorLocal;
    {
        std::lock_guard lock(mutex_);
        auto ra = receiverAuthors_.find(sender);
        if (ra == receiverAuthors_.end()) return;
        auto a = translations_.find(ra->second);
        // Until the author's address is learned, there is nowhere to send feedback and it is
        // dropped.
        if (a == translations_.end() || a->second.author.type == Transport::Address::None) return;
        auto r = a->second.receivers.find(sender);
        // Only from where the receiver proved itself: naming its SSRC is not enough.
        if (r == a->second.receivers.end() || !SamePeer(r->second.address, from)) return;
        // Copied so that the send below needs no lock and still has its target if the translation
        // is deleted meanwhile.
        author = a->second.author;
        authorLocal = a->second.authorLocal;
    }
    // No parsed header is passed, because this is RTCP.
    SendOne(data, length, author, authorLocal, nullptr);
}

}  // namespace Translator
