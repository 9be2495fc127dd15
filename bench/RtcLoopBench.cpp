// How many peers the peer layer's GLib loops carry before media suffers.
//
// N browser-like remote peers (libnice + DTLS-SRTP, on the bench's own loops, so that their
// work never lands on the layer's loops) connect to N rtc::PeerConnection peers of the layer
// over 127.0.0.1. Each remote then sends RATE RTP packets/s of 1200 bytes, stamped with their
// send time; the layer's peers receive them on its loops (ICE receive, SRTP unprotect, track
// delivery) while the loops also keep every peer's ICE consent alive. Per step: the packets
// delivered, the delay from send to delivery (p50, p99), and the CPU of the layer's loop
// threads. Media suffers when delivery falls below 99.5 % or the p99 delay passes 20 ms.
// The same steps run with one loop and with the layer's default number of loops.
//
//   bench_RtcLoopBench [--peers 100,250,500,1000] [--rate 100] [--seconds 4] [--loops 1,0]
//   (--loops 0 = the layer's default)
#include <arpa/inet.h>
#include <nice/agent.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Certificate.h"
#include "rtc/DtlsSrtpTransport.h"
#include "rtc/Global.h"
#include "rtc/PeerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rtc::impl::DtlsSrtpTransport;

// At the default 100 packets/s this makes 1200 * 8 * 100 = 960 kbit/s per peer, before SRTP adds
// its trailer.
constexpr size_t kPacket = 1200;
constexpr int kRemoteLoops = 2;
constexpr int kSenders = 3;
constexpr double kSuffersDelivery = 0.995;
constexpr double kSuffersP99Ms = 20.0;

// Send stamp and arrival time both come from this monotonic clock in one process, so they can be
// subtracted across threads without any clock offset.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Delay histogram: 50 us buckets up to 1 s, lock-free.
class Histogram {
public:
    static constexpr int kBuckets = 20000;
    static constexpr int64_t kBucketNs = 50000;
    void Add(int64_t ns) {
        // A delay of 120,000 ns falls in bucket 2, which covers 100 to 150 us. The clamp puts a
        // negative value in bucket 0 and everything beyond 1 s in the last bucket, so the index
        // stays within the array.
        const int64_t b = std::clamp<int64_t>(ns / kBucketNs, 0, kBuckets - 1);
        buckets_[static_cast<size_t>(b)].fetch_add(1, std::memory_order_relaxed);
    }
    // The buckets are cleared one by one, not as a unit. RunStep therefore calls this before the
    // senders start, when no media callback is adding.
    void Reset() {
        for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
    }
    double PercentileMs(double p) const {
        uint64_t total = 0;
        for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
        if (total == 0) return 0;
        // With 1000 samples and p = 0.99, want is 990, and the scan stops at the bucket that holds
        // the 991st smallest sample.
        const auto want = static_cast<uint64_t>(p * static_cast<double>(total));
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += buckets_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
            // Reports the bucket's upper edge, so the result is rounded up by at most 50 us: a hit
            // in bucket 2 reads as 0.15 ms.
            if (seen > want) return (i + 1) * kBucketNs / 1e6;
        }
        // Reached when no bucket exceeds want, as with p = 1.0, where want equals the total. The
        // answer is then the end of the range, 1000 ms.
        return kBuckets * kBucketNs / 1e6;
    }

private:
    std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

// The onMessage callbacks of all pairs add to these two globals from the layer's loops. RunStep
// resets the histogram per step, while the counter only grows and is read as a difference.
Histogram g_delay;
std::atomic<uint64_t> g_received{0};

// A GLib loop on its own thread for the remote peers.
class RemoteLoop {
public:
    RemoteLoop() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // The thread reads context_ and loop_, so it may start only once both are set.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~RemoteLoop() {
        // Quits from inside the loop. A direct g_main_loop_quit could come before the new thread
        // has entered g_main_loop_run and would then be lost, leaving join waiting forever; an
        // attached source stays pending until the loop runs.
        GSource* s = g_idle_source_new();
        g_source_set_callback(
            s, [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(s, context_);
        // The context holds its own reference after the attach, so the creator's can go.
        g_source_unref(s);
        // The thread uses loop_ and context_ until it returns, so the join comes before both
        // unrefs.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// The browser side of one connection: ICE controlling, DTLS server, sends stamped RTP.
struct Remote {
    // libnice callbacks and the lambdas in Connect hold this object's raw address, so it must not
    // move or die while they can still run. Pair keeps it on the heap for that reason.
    NiceAgent* agent = nullptr;
    guint stream = 0;
    std::shared_ptr<DtlsSrtpTransport> dtls;
    std::mutex mutex;  // guards dtls until it is set
    uint32_t ssrc = 0;
    // seq and ts need no lock, because SendMedia gives each remote to a single sender thread.
    uint16_t seq = 0;
    uint32_t ts = 0;
    // Set by the DTLS state callback and polled from the main thread in WaitConnected.
    std::atomic<bool> connected{false};

    ~Remote() {
        if (agent) g_object_unref(agent);
    }
    // Hands out a copy of the pointer, so the caller keeps the transport alive after the lock is
    // released.
    std::shared_ptr<DtlsSrtpTransport> Transport() {
        std::lock_guard lock(mutex);
        return dtls;
    }
};

void OnRemoteRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    // Datagrams that arrive before the answer has created the transport are dropped; DTLS repeats
    // its lost handshake messages.
    if (auto t = static_cast<Remote*>(data)->Transport())
        t->onDatagram(reinterpret_cast<const uint8_t*>(buf), len);
}

void OnRemoteState(NiceAgent*, guint, guint, guint state, gpointer data) {
    // An agent commonly reports CONNECTED and then READY, so start() can be called more than once
    // for one connection.
    if (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED)
        if (auto t = static_cast<Remote*>(data)->Transport()) t->start();
}

std::string NiceCandidateLine(const NiceCandidate* c) {
    // Builds the SDP form without the leading "a=", which Offer adds. The component is fixed at 1
    // and the type at host, matching the single component and the loopback-only gathering in
    // Connect.
    char ip[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, ip);
    return std::string("candidate:") + c->foundation + " 1 UDP " + std::to_string(c->priority) +
           " " + ip + " " + std::to_string(nice_address_get_port(&c->addr)) + " typ host";
}

// One layer peer and its remote.
struct Pair {
    // Members are destroyed in reverse order, so remote goes before local, whose callbacks point
    // to it. RunStep closes every local and waits before it destroys the pairs.
    std::unique_ptr<rtc::PeerConnection> local;
    std::shared_ptr<rtc::Track> track;
    std::unique_ptr<Remote> remote;
};

std::string Offer(const std::string& ufrag, const std::string& pwd, uint32_t ssrc,
                  const std::vector<std::string>& candidates) {
    // Payload type 102, mid 0 and the direction must agree with the track added in Connect, and
    // 102 also with the header bytes in SendMedia. The setup line leaves the DTLS role to the
    // answerer, while Connect builds the remote as the server, so the layer has to answer as the
    // active side. The fingerprint is that of the process-wide certificate.
    std::ostringstream o;
    o << "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      << "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << ufrag << "\r\na=ice-pwd:" << pwd << "\r\n"
      << "a=fingerprint:" << rtc::impl::Certificate::Get().fingerprint() << "\r\n"
      << "a=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
      << "a=rtpmap:102 H264/90000\r\n"
      << "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      << "a=ssrc:" << ssrc << " cname:bench\r\n";
    for (const auto& c : candidates) o << "a=" << c << "\r\n";
    return o.str();
}

void AddRemoteCandidate(Remote& r, const rtc::Candidate& c) {
    const auto address = c.address();
    if (!address) return;
    NiceCandidate* nc = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    nc->stream_id = r.stream;
    // RTP and RTCP share component 1, as the offer asks for rtcp-mux.
    nc->component_id = 1;
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->priority = c.priority();
    g_strlcpy(nc->foundation, c.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    nice_address_set_from_string(&nc->addr, address->c_str());
    nice_address_set_port(&nc->addr, c.port());
    GSList* list = g_slist_append(nullptr, nc);
    nice_agent_set_remote_candidates(r.agent, r.stream, 1, list);
    // The agent copies the candidates it is given, so the list and its one entry are freed here.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

// Builds one pair; the connection completes on the loops.
Pair Connect(RemoteLoop& loop, uint32_t ssrc) {
    Pair p;
    p.remote = std::make_unique<Remote>();
    // This reference stays valid after the return: moving the Pair moves only the unique_ptr, not
    // the Remote behind it.
    Remote& r = *p.remote;
    r.ssrc = ssrc;
    r.agent = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                                  NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    g_object_set(r.agent, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    NiceAddress bind;
    nice_address_set_from_string(&bind, "127.0.0.1");
    // Restricts gathering to loopback; otherwise the agent would collect candidates on every
    // interface.
    nice_agent_add_local_address(r.agent, &bind);
    r.stream = nice_agent_add_stream(r.agent, 1);
    // State signal and receive callback are in place before gathering, so no early event is
    // missed.
    g_signal_connect(r.agent, "component-state-changed", G_CALLBACK(OnRemoteState), &r);
    nice_agent_attach_recv(r.agent, r.stream, 1, loop.context(), OnRemoteRecv, &r);
    nice_agent_gather_candidates(r.agent, r.stream);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(r.agent, r.stream, &ufrag, &pwd);
    std::vector<std::string> candidates;
    // With no STUN or TURN server set and UPnP off, the host candidates exist as soon as the
    // gather call returns. They can be read here without waiting for a signal, and all go into the
    // offer.
    GSList* list = nice_agent_get_local_candidates(r.agent, r.stream, 1);
    for (GSList* i = list; i; i = i->next)
        candidates.push_back(NiceCandidateLine(static_cast<NiceCandidate*>(i->data)));
    // The returned list and its candidates are copies that belong to the caller.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    const std::string offer = Offer(ufrag, pwd, ssrc, candidates);
    g_free(ufrag);
    g_free(pwd);

    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    p.local = std::make_unique<rtc::PeerConnection>(config);
    rtc::Description::Video video("0", rtc::Description::Direction::RecvOnly);
    video.addH264Codec(102);
    p.track = p.local->addTrack(video);
    p.track->onMessage(
        [](rtc::binary data) {
            // 20 bytes are the 12-byte RTP header plus the 8-byte stamp. The mask removes the
            // marker bit; an RTCP sender report, type 200, gives 72 and is skipped.
            if (data.size() < 20 || (static_cast<uint8_t>(data[1]) & 0x7F) != 102) return;
            int64_t sent = 0;
            // The stamp starts right after a header without CSRCs or extensions, the kind
            // SendMedia builds. It stays in host byte order because both ends are in this process,
            // and memcpy avoids an unaligned read.
            std::memcpy(&sent, data.data() + 12, sizeof sent);
            g_delay.Add(NowNs() - sent);
            g_received.fetch_add(1, std::memory_order_relaxed);
        },
        nullptr);
    Remote* remote = &r;
    // The remote's transport can only be built here, since it needs the answer's fingerprint. Both
    // callbacks are registered before the descriptions are set, so neither the answer nor a
    // candidate can come too early.
    p.local->onLocalDescription([remote](rtc::Description answer) {
        nice_agent_set_remote_credentials(remote->agent, remote->stream,
                                          answer.iceUfrag()->c_str(), answer.icePwd()->c_str());
        // The remote's loop thread may already be calling Transport() for an incoming datagram.
        std::lock_guard lock(remote->mutex);
        remote->dtls = std::make_shared<DtlsSrtpTransport>(
            false, *answer.fingerprint(), 1200,
            [remote](const uint8_t* d, size_t n) {
                // nice_agent_send returns the number of bytes sent, or a negative value on
                // failure.
                return nice_agent_send(remote->agent, remote->stream, 1, static_cast<guint>(n),
                                       reinterpret_cast<const gchar*>(d)) >= 0;
            },
            [remote](DtlsSrtpTransport::State s) {
                if (s == DtlsSrtpTransport::State::Connected) remote->connected = true;
            },
            [](rtc::message_ptr) {});
    });
    p.local->onLocalCandidate([remote](rtc::Candidate c) { AddRemoteCandidate(*remote, c); });
    // The offer has to be applied first, so that setLocalDescription produces an answer to it.
    p.local->setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer));
    p.local->setLocalDescription();
    return p;
}

// CPU seconds of the threads named `prefix`* in this process.
double ThreadsCpu(const std::string& prefix) {
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    const long tck = sysconf(_SC_CLK_TCK);
    // Only threads alive at this moment are listed, so a difference of two readings holds only if
    // the loop threads live through both.
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A thread name may itself contain spaces or parentheses, so the name ends at the last
        // ')'. A thread that has gone meanwhile yields no text and is skipped.
        const auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (s.compare(open + 1, prefix.size(), prefix) != 0) continue;
        // Skipping ") " makes the state, field 3 of the stat line, the first one read. Fields 14
        // and 15 are user and system time in ticks: 150 + 50 ticks at 100 per second add 2 s.
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(tck);
    }
    closedir(dir);
    return total;
}

// Ticks the remote transports' handshake timers until every one is connected or the deadline.
bool WaitConnected(std::vector<Pair>& pairs, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        size_t up = 0;
        for (auto& p : pairs) {
            // The remotes have no timer of their own for DTLS retransmission; this 20 ms poll
            // supplies it.
            if (auto t = p.remote->Transport()) t->onTimer();
            // Both ends must be ready: the remote's handshake is done and the layer's track is
            // open.
            if (p.remote->connected && p.track->isOpen()) ++up;
        }
        if (up == pairs.size()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Step {
    // The CPU percentages are relative to one core, so several busy loops together can exceed 100.
    int peers = 0;
    unsigned loops = 0;
    double setupS = 0, sent = 0, delivered = 0, p50 = 0, p99 = 0, loopCpuPct = 0,
           idleLoopCpuPct = 0, windowS = 0;
    bool connected = false;
};

// The remotes send `rate` packets/s each, from kSenders threads, for `seconds`.
uint64_t SendMedia(std::vector<Pair>& pairs, int rate, double seconds) {
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            std::vector<Remote*> mine;
            // Deals the pairs out in strides: of 100 pairs, sender 0 takes 0, 3, ..., 99, which is
            // 34, and the other two take 33 each.
            for (size_t i = static_cast<size_t>(s); i < pairs.size(); i += kSenders)
                mine.push_back(pairs[i].remote.get());
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration<double>(seconds);
            uint64_t done = 0;
            while (Clock::now() < end) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                // Counts what is due from the start time, so late wakeups are caught up and do not
                // lower the rate. At 100 packets/s, 55 ms make 5 due; with 3 done, two more rounds
                // go out at once.
                const auto due = static_cast<uint64_t>(elapsed * rate);
                for (; done < due; ++done) {
                    for (Remote* r : mine) {
                        auto t = r->Transport();
                        if (!t) continue;
                        auto m = std::make_shared<rtc::Message>(kPacket);
                        auto* b = reinterpret_cast<uint8_t*>(m->data());
                        // RTP version 2 with no padding, extension or CSRC, which keeps the stamp
                        // at offset 12.
                        b[0] = 0x80;
                        b[1] = 102;
                        b[2] = static_cast<uint8_t>(r->seq >> 8);
                        b[3] = static_cast<uint8_t>(r->seq);
                        ++r->seq;
                        // 3000 ticks of the 90 kHz clock are one frame at 30 per second; here
                        // every packet advances by that much.
                        r->ts += 3000;
                        const uint32_t ts = htonl(r->ts), ssrc = htonl(r->ssrc);
                        std::memcpy(b + 4, &ts, 4);
                        std::memcpy(b + 8, &ssrc, 4);
                        // Stamped last, so the measured delay includes the remote's own SRTP
                        // protect and send.
                        const int64_t now = NowNs();
                        std::memcpy(b + 12, &now, sizeof now);
                        // Only accepted packets count as sent, so the delivery ratio shows losses
                        // after this call.
                        if (t->sendMedia(m)) sent.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : senders) t.join();
    return sent.load();
}

Step RunStep(std::vector<std::unique_ptr<RemoteLoop>>& remoteLoops, int peers, unsigned loops,
             int rate, double seconds) {
    Step step;
    step.peers = peers;
    // Set before the step creates any peer. A count of 0 asks for the default, and LoopCount then
    // gives the real number for the table.
    rtc::SetLoopCount(loops);
    step.loops = rtc::LoopCount();
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<size_t>(peers));
    const auto start = Clock::now();
    for (int i = 0; i < peers; ++i)
        pairs.push_back(Connect(*remoteLoops[static_cast<size_t>(i) % remoteLoops.size()],
                                0x10000000u + static_cast<uint32_t>(i)));
    step.connected = WaitConnected(pairs, Clock::now() + 120s);
    step.setupS = std::chrono::duration<double>(Clock::now() - start).count();
    if (step.connected) {
        // Consent keepalives only.
        double cpu0 = ThreadsCpu("rtc-loop");
        auto t0 = Clock::now();
        std::this_thread::sleep_for(2s);
        step.idleLoopCpuPct = 100 * (ThreadsCpu("rtc-loop") - cpu0) /
                              std::chrono::duration<double>(Clock::now() - t0).count();
        // Media.
        g_delay.Reset();
        const uint64_t before = g_received.load();
        cpu0 = ThreadsCpu("rtc-loop");
        t0 = Clock::now();
        step.sent = static_cast<double>(SendMedia(pairs, rate, seconds));
        std::this_thread::sleep_for(200ms);  // what is still in flight
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        // Kept so that main can turn the percentage back into CPU time: 50 % over 4.2 s is 2.1 s,
        // and over 40,000 delivered packets that is 52.5 us each.
        step.windowS = dt;
        step.loopCpuPct = 100 * (ThreadsCpu("rtc-loop") - cpu0) / dt;
        step.delivered = static_cast<double>(g_received.load() - before);
        step.p50 = g_delay.PercentileMs(0.50);
        step.p99 = g_delay.PercentileMs(0.99);
    }
    // Teardown order matters because callbacks on both sets of loops hold raw Remote pointers.
    // Local peers are closed and remote streams removed first, then Synchronize and the pause let
    // running work finish, and only then are the pairs destroyed.
    for (auto& p : pairs) {
        p.local->close();
        if (p.remote->agent) nice_agent_remove_stream(p.remote->agent, p.remote->stream);
    }
    rtc::Synchronize();
    std::this_thread::sleep_for(200ms);
    pairs.clear();
    rtc::Synchronize();
    return step;
}

std::vector<int> ParseList(const char* text) {
    std::vector<int> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    std::vector<int> peerSteps = {100, 250, 500, 1000};
    std::vector<int> loopSteps = {1, 0};
    int rate = 100;
    double seconds = 4;
    // Arguments are read as flag and value pairs; an unknown flag is skipped with its value, and a
    // last flag without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--peers") peerSteps = ParseList(argv[i + 1]);
        if (flag == "--loops") loopSteps = ParseList(argv[i + 1]);
        if (flag == "--rate") rate = std::stoi(argv[i + 1]);
        if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    }
    // Two sockets per pair, and the remotes' own.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit up to the hard one needs no privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<std::unique_ptr<RemoteLoop>> remoteLoops;
    // The same remote loops serve every step, so the browser side does not change with the layer's
    // loop count.
    for (int i = 0; i < kRemoteLoops; ++i) remoteLoops.push_back(std::make_unique<RemoteLoop>());

    std::printf("peer layer loops: %d RTP packets/s of %zu bytes per peer, %.0f s per step; "
                "suffers: delivery < %.1f %% or p99 delay > %.0f ms\n",
                rate, kPacket, seconds, 100 * kSuffersDelivery, kSuffersP99Ms);
    std::printf("%6s %6s %9s %10s %10s %9s %9s %9s %11s %11s %12s  %s\n", "peers", "loops",
                "setup s", "offered/s", "delivered", "p50 ms", "p99 ms", "loop CPU",
                "us/packet", "idle CPU %", "p99 / first", "");
    double firstP99 = 0;
    for (int loops : loopSteps) {
        for (int peers : peerSteps) {
            const Step s = RunStep(remoteLoops, peers, static_cast<unsigned>(loops), rate, seconds);
            if (!s.connected) {
                std::printf("%6d %6u   not all peers connected within 120 s\n", s.peers, s.loops);
                continue;
            }
            const double ratio = s.sent > 0 ? s.delivered / s.sent : 0;
            // The first connected step with a non-zero p99 is the baseline for all later rows,
            // including those with another loop count: 4 ms after a first 0.5 ms prints 8.00.
            if (firstP99 == 0) firstP99 = s.p99;
            const bool suffers = ratio < kSuffersDelivery || s.p99 > kSuffersP99Ms;
            // The loops' CPU per delivered packet, keepalives included.
            const double usPerPacket =
                s.delivered > 0 ? s.loopCpuPct / 100 * s.windowS * 1e6 / s.delivered : 0;
            std::printf("%6d %6u %9.1f %10.0f %9.2f%% %9.2f %9.2f %8.1f%% %11.2f %10.1f%% %12.2f  %s\n",
                        s.peers, s.loops, s.setupS, s.sent / seconds, 100 * ratio, s.p50, s.p99,
                        s.loopCpuPct, usPerPacket, s.idleLoopCpuPct,
                        firstP99 > 0 ? s.p99 / firstP99 : 0, suffers ? "SUFFERS" : "ok");
            std::fflush(stdout);
        }
    }
    // By now each step has destroyed its pairs, so no agent still uses these contexts when their
    // threads are joined.
    remoteLoops.clear();
    return 0;
}
