/*
 * Runs a DTLS handshake over datagrams handed in by the caller, checks the peer's certificate
 * against the signalled fingerprint, and turns the exported key material into two SRTP sessions,
 * one per direction. DTLS datagrams go into a memory BIO and drive handshakeStep, which ends in
 * completeHandshake; SRTP and SRTCP are unprotected and passed to onMedia_. Handshake records and
 * protected media both leave through send_. One mutex covers the SSL object and its BIOs, and each
 * SRTP session has its own. setState is called with none of them held, so the state callback may
 * call back into the transport.
 */
#include "rtc/DtlsSrtpTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rtc/Certificate.h"
#include "rtc/Rtp.h"
#include "rtc/SrtpCrypto.h"

namespace rtc::impl {
namespace {

// Counted from start(), which replaces the deadline set by the constructor; onTimer turns its
// expiry into Failed.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr size_t kMaxPacket = 65536;
// 19 characters; the export passes sizeof minus 1 because the terminating zero is not part of the
// label.
const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

struct SrtpLibrary {
    bool gcm = false;
    SrtpLibrary() {
        if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("srtp_init failed");
        UseOpenSslSrtpCrypto();
        // GCM needs libsrtp2 built with a crypto library; probe it once.
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        unsigned char key[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {};
        policy.key = key;
        policy.ssrc.type = ssrc_any_outbound;
        srtp_t session = nullptr;
        // The session exists only to see whether it can be created; SupportedProfiles offers GCM
        // on the strength of the answer.
        gcm = srtp_create(&session, &policy) == srtp_err_status_ok;
        if (session) srtp_dealloc(session);
    }
};

const SrtpLibrary& Srtp() {
    static SrtpLibrary lib;
    return lib;
}

// The slot in which each SSL object keeps a pointer to its transport, so that the static
// VerifyCallback can find it.
int TransportIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// One context serves all transports. If the set-up throws, the static stays uninitialised and the
// next call tries again.
SSL_CTX* Context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(DTLS_method());
        if (!c) throw std::runtime_error("Failed to create the DTLS context");
        const Certificate& cert = Certificate::Get();
        SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
        // Without the MTU query, the value set in the constructor stands. Tickets are the second
        // way to resume a session, besides the cache switched off below.
        SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
        SSL_CTX_set_read_ahead(c, 1);
        // No resumption: every handshake must show the certificate the fingerprint pins.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        // Keeps SSL_shutdown sending close_notify, which stop() relies on.
        SSL_CTX_set_quiet_shutdown(c, 0);
        if (SSL_CTX_use_certificate(c, cert.x509()) != 1 ||
            SSL_CTX_use_PrivateKey(c, cert.key()) != 1 || SSL_CTX_check_private_key(c) != 1)
            throw std::runtime_error("Failed to load the DTLS certificate");
        SSL_CTX_set_cipher_list(c,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
                                "ECDHE-RSA-AES128-SHA");
        // OpenSSL returns 0 on success here.
        if (SSL_CTX_set_tlsext_use_srtp(c, DtlsSrtpTransport::SupportedProfiles()) != 0)
            throw std::runtime_error("Failed to enable use_srtp");
        return c;
    }();
    return ctx;
}

}  // namespace

// The write side of the DTLS connection: every record flight OpenSSL writes is one datagram.
struct DtlsBio {
    static BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice");
            BIO_meth_set_write(m, &Write);
            BIO_meth_set_ctrl(m, &Ctrl);
            BIO_meth_set_create(m, [](BIO* b) {
                // OpenSSL refuses to write to a BIO that is not marked as initialised.
                BIO_set_init(b, 1);
                return 1;
            });
            return m;
        }();
        return method;
    }
    // Runs inside OpenSSL calls made with dtlsMutex_ held, so send_ must not call back into start,
    // onDatagram, onTimer or stop: the mutex is not recursive.
    static int Write(BIO* bio, const char* data, int size) {
        auto* self = static_cast<DtlsSrtpTransport*>(BIO_get_data(bio));
        if (!self || size <= 0) return size;
        self->send_(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
        // A lost datagram is the same as a dropped one; DTLS retransmits.
        return size;
    }
    static long Ctrl(BIO*, int cmd, long, void*) {
        switch (cmd) {
            // OpenSSL flushes after writing a flight and takes zero or less as a failure, so this
            // cannot fall to the default.
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_DGRAM_QUERY_MTU:
                return 1200;
            // Nothing is ever buffered here, since Write hands each datagram on at once.
            case BIO_CTRL_WPENDING:
            case BIO_CTRL_PENDING:
                return 0;
            default:
                return 0;
        }
    }
};

const char* DtlsSrtpTransport::SupportedProfiles() {
    return Srtp().gcm ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
}

DtlsSrtpTransport::DtlsSrtpTransport(bool client, std::string remoteFingerprint, size_t mtu,
                                     SendFn send, StateFn onState, RecvFn onMedia)
    : client_(client),
      remoteFingerprint_(std::move(remoteFingerprint)),
      send_(std::move(send)),
      onState_(std::move(onState)),
      onMedia_(std::move(onMedia)) {
    // This and Context() may throw; both run before the SSL object exists, because the destructor
    // would not run to free it.
    Srtp();
    ssl_ = SSL_new(Context());
    if (!ssl_) throw std::runtime_error("Failed to create the DTLS session");
    // A raw pointer, as in the write BIO below: the transport must stay at this address as long as
    // ssl_ lives.
    SSL_set_ex_data(ssl_, TransportIndex(), this);
    // The second flag matters to the server role: without it a client could send no certificate,
    // and the fingerprint check would have nothing to compare.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                   [](int ok, X509_STORE_CTX* ctx) { return VerifyCallback(ok, ctx); });
    readBio_ = BIO_new(BIO_s_mem());
    // An empty BIO must mean "try again later", not end of file, so that SSL_do_handshake reports
    // WANT_READ between datagrams.
    BIO_set_mem_eof_return(readBio_, -1);
    BIO* writeBio = BIO_new(DtlsBio::Method());
    BIO_set_data(writeBio, this);
    // The SSL object now owns both BIOs; readBio_ is only borrowed and dies with it.
    SSL_set_bio(ssl_, readBio_, writeBio);
    SSL_set_mtu(ssl_, static_cast<long>(mtu));
    DTLS_set_link_mtu(ssl_, static_cast<long>(mtu));
    if (client_)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    deadline_ = std::chrono::steady_clock::now() + kHandshakeTimeout;
}

DtlsSrtpTransport::~DtlsSrtpTransport() {
    SSL_free(ssl_);  // frees both BIOs
    if (srtpIn_) srtp_dealloc(srtpIn_);
    if (srtpOut_) srtp_dealloc(srtpOut_);
}

// OpenSSL's own verdict, the first argument, is ignored because it would reject a self-signed
// certificate. A connection whose transport cannot be found is refused.
int DtlsSrtpTransport::VerifyCallback(int, void* storeCtx) {
    auto* store = static_cast<X509_STORE_CTX*>(storeCtx);
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self =
        ssl ? static_cast<DtlsSrtpTransport*>(SSL_get_ex_data(ssl, TransportIndex())) : nullptr;
    return self && self->verifyPeer(store) ? 1 : 0;
}

bool DtlsSrtpTransport::verifyPeer(void* storeCtx) {
    // Self-signed certificates are the rule in WebRTC: the leaf is trusted exactly when its
    // digest is the fingerprint the signalling channel gave us.
    auto* store = static_cast<X509_STORE_CTX*>(storeCtx);
    // Depth 0 is the leaf. Issuers above it pass, as only the leaf's digest decides.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // The text before the space names the digest: for "sha-256 AB:CD..." the space is at 7 and
    // substr(0, 7) gives "sha-256". The comparison then covers the whole string, so case and
    // separators must match too.
    const size_t space = remoteFingerprint_.find(' ');
    if (space == std::string::npos) return false;
    const std::string got = Certificate::FingerprintOf(cert, remoteFingerprint_.substr(0, space));
    return !got.empty() && got == remoteFingerprint_;
}

// Closed and Failed are final. A failed exchange reloads `old`, so the loop checks again: if
// another thread sets Closed while this one tries Connected, the loop ends and no callback runs.
// Each change is reported once, by the thread that made it.
void DtlsSrtpTransport::setState(State state) {
    State old = state_.load();
    while (old != state && old != State::Closed && old != State::Failed) {
        if (state_.compare_exchange_weak(old, state)) {
            if (onState_) onState_(state);
            return;
        }
    }
}

void DtlsSrtpTransport::start() {
    {
        std::lock_guard lock(dtlsMutex_);
        if (started_) return;
        started_ = true;
        deadline_ = std::chrono::steady_clock::now() + kHandshakeTimeout;
    }
    handshakeStep();
}

void DtlsSrtpTransport::handshakeStep() {
    std::optional<State> next;
    {
        std::lock_guard lock(dtlsMutex_);
        // A server may go on before start(), as the client's hello can arrive first; a client must
        // not send its hello until started.
        if (state_ != State::Connecting || (client_ && !started_)) return;
        const int ret = SSL_do_handshake(ssl_);
        if (ret == 1) {
            next = State::Connected;
        } else {
            const int err = SSL_get_error(ssl_, ret);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                // The error queue belongs to the thread, so a leftover entry could mislead
                // SSL_get_error for another session on it.
                ERR_clear_error();
                next = State::Failed;
            }
        }
    }
    // Done after the lock is released, because completeHandshake takes dtlsMutex_ again.
    if (next == State::Connected) {
        completeHandshake();
    } else if (next) {
        setState(*next);
    }
}

// Exports the keys, creates both SRTP sessions and only then reports Connected. With no usable
// profile keyLen stays 0, `material` stays empty and the transport fails.
void DtlsSrtpTransport::completeHandshake() {
    std::vector<unsigned char> material;
    size_t keyLen = 0, saltLen = 0;
    srtp_policy_t in{}, out{};
    {
        std::lock_guard lock(dtlsMutex_);
        const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
        if (!profile) {
            // The peer did not agree to any SRTP profile: no media can flow.
            material.clear();
        } else if (profile->id == SRTP_AEAD_AES_128_GCM) {
            keyLen = SRTP_AES_128_KEY_LEN;
            saltLen = SRTP_AEAD_SALT_LEN;
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&in.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&in.rtcp);
            profile_ = "AEAD_AES_128_GCM";
        } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
            keyLen = SRTP_AES_128_KEY_LEN;
            saltLen = SRTP_SALT_LEN;
            srtp_crypto_policy_set_rtp_default(&in.rtp);
            srtp_crypto_policy_set_rtcp_default(&in.rtcp);
            profile_ = "AES_CM_128_HMAC_SHA1_80";
        }
        if (keyLen) {
            // Key and salt for both sides: 2 * (16 + 12) = 56 bytes for GCM, 2 * (16 + 14) = 60
            // for AES-CM.
            material.resize(2 * (keyLen + saltLen));
            if (SSL_export_keying_material(ssl_, material.data(), material.size(), kExporterLabel,
                                           sizeof kExporterLabel - 1, nullptr, 0, 0) != 1)
                material.clear();
        }
    }
    if (material.empty()) {
        setState(State::Failed);
        return;
    }
    // RFC 5764: client key, server key, client salt, server salt.
    const unsigned char* clientKey = material.data();
    // For AES-CM the four parts start at 0, 16, 32 and 46.
    const unsigned char* serverKey = clientKey + keyLen;
    const unsigned char* clientSalt = serverKey + keyLen;
    const unsigned char* serverSalt = clientSalt + saltLen;
    std::vector<unsigned char> localKey(keyLen + saltLen), remoteKey(keyLen + saltLen);
    // Each side protects with its own role's key and unprotects with the other's; swapping them
    // would make every packet fail authentication.
    const unsigned char* lk = client_ ? clientKey : serverKey;
    const unsigned char* ls = client_ ? clientSalt : serverSalt;
    const unsigned char* rk = client_ ? serverKey : clientKey;
    const unsigned char* rs = client_ ? serverSalt : clientSalt;
    // libsrtp2 expects the master key with the salt directly behind it, in one block.
    std::memcpy(localKey.data(), lk, keyLen);
    std::memcpy(localKey.data() + keyLen, ls, saltLen);
    std::memcpy(remoteKey.data(), rk, keyLen);
    std::memcpy(remoteKey.data() + keyLen, rs, saltLen);

    out.rtp = in.rtp;
    out.rtcp = in.rtcp;
    in.ssrc.type = ssrc_any_inbound;
    in.key = remoteKey.data();
    // The replay window: a packet that falls further behind the newest one than this is dropped as
    // too old.
    in.window_size = 1024;
    out.ssrc.type = ssrc_any_outbound;
    out.key = localKey.data();
    out.window_size = 1024;
    // Retransmissions answering a NACK resend a packet with the same sequence number.
    out.allow_repeat_tx = 1;
    srtp_t srtpIn = nullptr, srtpOut = nullptr;
    // If the first creation fails the second is not tried and srtpOut stays null, hence the
    // separate checks below.
    const bool ok = srtp_create(&srtpIn, &in) == srtp_err_status_ok &&
                    srtp_create(&srtpOut, &out) == srtp_err_status_ok;
    // srtp_create has already derived its session keys, so the master keys are wiped here, on
    // success and failure alike.
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(localKey.data(), localKey.size());
    OPENSSL_cleanse(remoteKey.data(), remoteKey.size());
    if (!ok) {
        if (srtpIn) srtp_dealloc(srtpIn);
        if (srtpOut) srtp_dealloc(srtpOut);
        setState(State::Failed);
        return;
    }
    {
        std::lock_guard lock(recvMutex_);
        srtpIn_ = srtpIn;
    }
    {
        std::lock_guard lock(sendMutex_);
        srtpOut_ = srtpOut;
    }
    // Comes last, so that whoever sees Connected finds both sessions and profile_ in place.
    setState(State::Connected);
}

void DtlsSrtpTransport::onDatagram(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxPacket) return;
    if (rtp::IsDtls(data, size)) {
        bool closed = false;
        {
            std::lock_guard lock(dtlsMutex_);
            BIO_write(readBio_, data, static_cast<int>(size));
            if (state_ == State::Connected) {
                // Only alerts are expected after the handshake (no data channels here).
                unsigned char sink[2048];
                // Reading is what makes OpenSSL process an alert; any application data is
                // discarded.
                while (SSL_read(ssl_, sink, sizeof sink) > 0) {
                }
                ERR_clear_error();
                closed = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
                BIO_reset(readBio_);
            }
        }
        if (closed) setState(State::Closed);
        if (state_ == State::Connecting) handshakeStep();
        return;
    }
    // Media that arrives before Connected is dropped.
    if (rtp::IsRtpOrRtcp(data, size) && state_ == State::Connected) unprotectAndDeliver(data, size);
}

void DtlsSrtpTransport::unprotectAndDeliver(const uint8_t* data, size_t size) {
    if (size < 12) return;
    auto message = std::make_shared<Message>(size);
    std::memcpy(message->data(), data, size);
    int len = static_cast<int>(size);
    srtp_err_status_t status;
    {
        std::lock_guard lock(recvMutex_);
        if (!srtpIn_) return;
        // libsrtp2 decrypts in place, hence the copy, and lowers len by what it strips: with
        // AES-CM's 10-byte tag, a 112-byte RTP packet becomes 102.
        status = rtp::IsRtcp(data, size) ? srtp_unprotect_rtcp(srtpIn_, message->data(), &len)
                                         : srtp_unprotect(srtpIn_, message->data(), &len);
    }
    // Replayed, forged or damaged packets are dropped without a word: they are the peer's.
    if (status != srtp_err_status_ok || len <= 0) return;
    message->resize(static_cast<size_t>(len));
    if (onMedia_) onMedia_(std::move(message));
}

bool DtlsSrtpTransport::sendMedia(const message_ptr& message) {
    return message &&
           sendPacket(reinterpret_cast<const uint8_t*>(message->data()), message->size());
}

bool DtlsSrtpTransport::sendPacket(const uint8_t* data, size_t size) {
    // 8 bytes is the smallest RTCP packet; RTP needs its 12-byte header, checked below. The upper
    // bound leaves room for what protection appends in the buffer.
    if (!data || size < 8 || size > kMaxPacket - SRTP_MAX_TRAILER_LEN) return false;
    if (!rtp::IsRtpOrRtcp(data, size)) return false;
    const bool rtcp = rtp::IsRtcp(data, size);
    if (!rtcp && size < 12) return false;
    // The caller's packet stays as it is (a NACK history keeps it): protect a copy. The buffer
    // is sized once for the largest packet, so it never grows again.
    thread_local std::vector<uint8_t> buffer(kMaxPacket);
    std::memcpy(buffer.data(), data, size);
    int len = static_cast<int>(size);
    {
        std::lock_guard lock(sendMutex_);
        if (!srtpOut_) return false;
        const srtp_err_status_t status = rtcp ? srtp_protect_rtcp(srtpOut_, buffer.data(), &len)
                                              : srtp_protect(srtpOut_, buffer.data(), &len);
        if (status != srtp_err_status_ok) return false;
    }
    // Sent without the lock, since the buffer belongs to this thread. Its contents last only until
    // the thread's next sendPacket, so send_ must copy whatever it keeps.
    return send_(buffer.data(), static_cast<size_t>(len));
}

void DtlsSrtpTransport::onTimer() {
    bool failed = false;
    {
        std::lock_guard lock(dtlsMutex_);
        if (state_ != State::Connecting || !started_) return;
        // Before the deadline, OpenSSL retransmits only if its own timer has run out, so frequent
        // calls do no harm.
        if (std::chrono::steady_clock::now() > deadline_)
            failed = true;
        else
            DTLSv1_handle_timeout(ssl_);
    }
    if (failed) setState(State::Failed);
}

// Does not wait for the peer's answer and leaves the state alone; Closed is set in onDatagram when
// the peer's shutdown arrives.
void DtlsSrtpTransport::stop() {
    std::lock_guard lock(dtlsMutex_);
    if (state_ == State::Connected) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

std::string DtlsSrtpTransport::srtpProfile() const {
    // The state is read first because profile_ has no lock and is settled only once Connected is
    // visible.
    return state_ == State::Connected ? profile_ : std::string();
}

}  // namespace rtc::impl
