#pragma once

// The offering side of a WebRTC session on 127.0.0.1, made of the same parts the layer is built
// on (a controlling libnice agent on a GLib loop of its own, the layer's DTLS-SRTP transport in
// the server role), so that tests can drive a peer connection over real sockets and see every
// datagram it sends: the SRTP headers as they came off the wire and the decrypted packets.
#include <nice/agent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Candidate.h"
#include "rtc/Certificate.h"
#include "rtc/Description.h"
#include "rtc/DtlsSrtpTransport.h"
#include "rtc/MainLoop.h"
#include "rtc/Rtp.h"

namespace rtc_test {

class LoopbackOfferer {
public:
    using Bytes = std::vector<uint8_t>;

    LoopbackOfferer() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
        g_object_set(agent_, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
        NiceAddress local;
        nice_address_set_from_string(&local, "127.0.0.1");
        nice_agent_add_local_address(agent_, &local);
        stream_ = nice_agent_add_stream(agent_, 1);
        dtls_ = std::make_unique<rtc::impl::DtlsSrtpTransport>(
            false, rtc::impl::Certificate::Get().fingerprint(), 1200,
            [this](const uint8_t* d, size_t n) {
                return nice_agent_send(agent_, stream_, 1, static_cast<guint>(n),
                                       reinterpret_cast<const gchar*>(d)) >= 0;
            },
            nullptr,
            [this](rtc::message_ptr m) {
                const auto* p = reinterpret_cast<const uint8_t*>(m->data());
                std::lock_guard lock(mutex_);
                decrypted_.emplace_back(p, p + m->size());
                cv_.notify_all();
            });
        // Receiving starts once the transport it feeds exists; the loop thread takes over what
        // this one made (libnice's lock is invisible to a thread checker).
        rtc::impl::MainLoop::HandOver();
        nice_agent_attach_recv(agent_, stream_, 1, context_, &OnRecv, this);
        if (!nice_agent_gather_candidates(agent_, stream_))
            throw std::runtime_error("offerer: no local candidate");
    }

    ~LoopbackOfferer() {
        nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
        g_main_loop_quit(loop_);
        thread_.join();
        g_object_unref(agent_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    LoopbackOfferer(const LoopbackOfferer&) = delete;
    LoopbackOfferer& operator=(const LoopbackOfferer&) = delete;

    // One video section (H.264 102 with NACK), receive only, with this side's host candidates.
    std::string offer() const {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
        std::string sdp =
            "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
            "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" +
            std::string(ufrag) + "\r\na=ice-pwd:" + pwd +
            "\r\na=fingerprint:" + rtc::impl::Certificate::Get().fingerprint() +
            "\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
            "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
            "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
        g_free(ufrag);
        g_free(pwd);
        GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
        for (GSList* i = list; i; i = i->next) {
            auto* c = static_cast<NiceCandidate*>(i->data);
            gchar address[NICE_ADDRESS_STRING_LEN] = {};
            nice_address_to_string(&c->addr, address);
            sdp += std::string("a=candidate:") + c->foundation + " 1 udp " +
                   std::to_string(c->priority) + " " + address + " " +
                   std::to_string(nice_address_get_port(&c->addr)) + " typ host\r\n";
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        return sdp;
    }

    // The answer's credentials, then the candidates that were waiting for them.
    void setAnswer(const rtc::Description& answer) {
        nice_agent_set_remote_credentials(agent_, stream_, answer.iceUfrag()->c_str(),
                                          answer.icePwd()->c_str());
        std::vector<rtc::Candidate> waiting;
        {
            std::lock_guard lock(mutex_);
            haveAnswer_ = true;
            waiting.swap(pending_);
        }
        for (const auto& c : waiting) addRemote(c);
    }

    // The answerer's trickled candidate (any thread).
    void addRemoteCandidate(const rtc::Candidate& candidate) {
        {
            std::lock_guard lock(mutex_);
            if (!haveAnswer_) {
                pending_.push_back(candidate);
                return;
            }
        }
        addRemote(candidate);
    }

    // Protects and sends one RTCP packet to the answerer.
    bool sendRtcp(const Bytes& packet) {
        return dtls_->sendMedia(
            rtc::make_message(reinterpret_cast<const rtc::byte*>(packet.data()), packet.size()));
    }

    // Waits until `done(srtpSeqs, decrypted)` holds: the sequence numbers of every SRTP packet
    // received so far (read from the clear header), and the decrypted packets.
    bool waitFor(
        const std::function<bool(const std::vector<uint16_t>&, const std::vector<Bytes>&)>& done,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(srtpSeqs_, decrypted_); });
    }

    size_t srtpCount() {
        std::lock_guard lock(mutex_);
        return srtpSeqs_.size();
    }

private:
    static void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
        rtc::impl::MainLoop::TakeOver();
        auto* self = static_cast<LoopbackOfferer*>(data);
        const auto* p = reinterpret_cast<const uint8_t*>(buf);
        if (rtc::rtp::IsRtpOrRtcp(p, len) && !rtc::rtp::IsRtcp(p, len) && len >= 12) {
            std::lock_guard lock(self->mutex_);
            self->srtpSeqs_.push_back(rtc::rtp::Get16(p + 2));
            self->cv_.notify_all();
        }
        self->dtls_->onDatagram(p, len);
    }

    void addRemote(const rtc::Candidate& candidate) {
        NiceCandidate* c = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
        c->stream_id = stream_;
        c->component_id = 1;
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        c->priority = candidate.priority();
        g_strlcpy(c->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
        nice_address_set_from_string(&c->addr, candidate.address()->c_str());
        nice_address_set_port(&c->addr, candidate.port());
        GSList* list = g_slist_append(nullptr, c);
        nice_agent_set_remote_candidates(agent_, stream_, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    std::unique_ptr<rtc::impl::DtlsSrtpTransport> dtls_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool haveAnswer_ = false;              // guarded by mutex_
    std::vector<rtc::Candidate> pending_;  // guarded by mutex_
    std::vector<uint16_t> srtpSeqs_;       // guarded by mutex_
    std::vector<Bytes> decrypted_;         // guarded by mutex_
};

}  // namespace rtc_test
