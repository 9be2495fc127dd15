#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "rtc/Message.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::impl {

// DTLS 1.2 handshake (OpenSSL, use_srtp) and SRTP/SRTCP (libsrtp2) over one ICE component.
// Datagrams come in through onDatagram on the ICE thread; sendMedia may run on any thread.
// The remote certificate must match the fingerprint of the remote description.
class DtlsSrtpTransport {
public:
    enum class State { Connecting, Connected, Failed, Closed };

    using SendFn = std::function<bool(const uint8_t* data, size_t size)>;
    using StateFn = std::function<void(State)>;
    using RecvFn = std::function<void(message_ptr)>;

    DtlsSrtpTransport(bool client, std::string remoteFingerprint, size_t mtu, SendFn send,
                      StateFn onState, RecvFn onMedia);
    ~DtlsSrtpTransport();

    // Starts the handshake (the client sends its hello; a server only waits).
    void start();
    // One datagram from ICE: DTLS records or SRTP/SRTCP.
    void onDatagram(const uint8_t* data, size_t size);
    // Drives handshake retransmission and the handshake deadline; call every few 10 ms.
    void onTimer();
    // Protects and sends one RTP or RTCP packet; false when not connected or refused.
    bool sendMedia(const message_ptr& message);
    // The same for a packet the caller keeps: it is protected in a buffer of the calling
    // thread, so a send allocates nothing once that buffer has grown.
    bool sendPacket(const uint8_t* data, size_t size);
    // Sends close_notify once.
    void stop();

    State state() const { return state_; }
    std::string srtpProfile() const;

    // The profiles this build of libsrtp2 can run, in preference order (for use_srtp).
    static const char* SupportedProfiles();

private:
    void handshakeStep();
    void completeHandshake();
    void unprotectAndDeliver(const uint8_t* data, size_t size);
    void setState(State state);
    bool verifyPeer(void* storeCtx);
    static int VerifyCallback(int preverify, void* storeCtx);

    const bool client_;
    const std::string remoteFingerprint_;
    const SendFn send_;
    const StateFn onState_;
    const RecvFn onMedia_;

    std::mutex dtlsMutex_;  // guards ssl_ and the BIOs
    SSL* ssl_ = nullptr;
    BIO* readBio_ = nullptr;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_;

    std::mutex sendMutex_;  // guards srtpOut_
    srtp_ctx_t* srtpOut_ = nullptr;
    std::mutex recvMutex_;  // guards srtpIn_
    srtp_ctx_t* srtpIn_ = nullptr;
    std::string profile_;  // set once before state_ becomes Connected

    std::atomic<State> state_{State::Connecting};
    friend struct DtlsBio;
};

}  // namespace rtc::impl
