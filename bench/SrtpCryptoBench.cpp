// Nanoseconds to protect and to verify one 1200-byte RTP packet with SRTP_AES128_CM_SHA1_80
// (the profile aiortc and older browsers negotiate) and SRTP_AEAD_AES_128_GCM (what current
// browsers take) on the OpenSSL primitives the layer puts under libsrtp2, beside libsrtp2's
// built-in ones (NSS on Debian) in the same run.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rtc/SrtpCrypto.h"
#include "support/RatioMain.h"

namespace {

// With the 12-byte RTP header this makes the packet 12 + 1188 = 1200 bytes before protection. The
// authentication tag comes on top, so the packet buffers reserve SRTP_MAX_TRAILER_LEN more.
constexpr size_t kPayload = 1188;

struct Sessions {
    srtp_t out = nullptr;
    srtp_t in = nullptr;
    // Packet numbers go on from one run of a benchmark to the next, as a stream's do.
    uint32_t seq = 0;
};
// Filled in by main before the benchmarks run. The protect and unprotect benchmarks of one set
// share its `out` session and its packet counter.
Sessions builtin, openssl, builtinGcm, opensslGcm;

Sessions Make(bool gcm) {
    // Both profiles take their key from this one buffer: AES-CM reads 16 key bytes and 14 of salt,
    // 30 in all, while GCM needs only 16 + 12 = 28. Both directions get the same key.
    static uint8_t key[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {7, 1, 9};
    Sessions s;
    for (srtp_t* session : {&s.out, &s.in}) {
        srtp_policy_t policy{};
        if (gcm) {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        } else {
            srtp_crypto_policy_set_rtp_default(&policy.rtp);
            srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        }
        policy.key = key;
        // The wildcard types let libsrtp2 set up a stream, with its own rollover counter, for each
        // SSRC when its first packet comes.
        policy.ssrc.type = session == &s.out ? ssrc_any_outbound : ssrc_any_inbound;
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;
        if (srtp_create(session, &policy) != srtp_err_status_ok) std::abort();
    }
    return s;
}

void Header(uint8_t* p, uint32_t seq) {
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = 0x11;
}

void Protect(benchmark::State& state, Sessions& s) {
    uint8_t packet[12 + kPayload + SRTP_MAX_TRAILER_LEN] = {};
    for (auto _ : state) {
        Header(packet, ++s.seq);
        // srtp_protect works in place and adds the tag to the length, giving 1210 bytes for AES-CM
        // and 1216 for GCM, so the length must go back to 1200 each time. The payload is the
        // previous round's ciphertext, which costs the same to encrypt.
        int length = 12 + kPayload;
        if (srtp_protect(s.out, packet, &length) != srtp_err_status_ok)
            state.SkipWithError("protect");
        benchmark::DoNotOptimize(packet);
    }
}

// Verifies packets protected just before, a batch at a time outside the timing.
void Unprotect(benchmark::State& state, Sessions& s) {
    constexpr size_t kBatch = 256;
    constexpr size_t kSize = 12 + kPayload + SRTP_MAX_TRAILER_LEN;
    std::vector<uint8_t> batch(kBatch * kSize);
    std::vector<int> lengths(kBatch);
    // Starting at the end of the batch makes the first iteration fill it. Each packet is verified
    // once only, since unprotecting decrypts it in place and the replay check would refuse it a
    // second time.
    size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (size_t i = 0; i < kBatch; ++i) {
                uint8_t* packet = &batch[i * kSize];
                // This must come before Header, which leaves bytes 4 to 7 and 9 to 11 alone. The
                // SSRC thus becomes 0x115a5a5a, against 0x11000000 in Protect. The separate stream
                // matters: Protect can take `out` past 65535 packets that `in` never sees, and
                // with a shared SSRC their rollover counters would differ and verification would
                // fail.
                std::memset(packet, 0x5a, kSize);
                Header(packet, ++s.seq);
                lengths[i] = 12 + kPayload;
                srtp_protect(s.out, packet, &lengths[i]);
            }
            next = 0;
            state.ResumeTiming();
        }
        if (const srtp_err_status_t e = srtp_unprotect(s.in, &batch[next * kSize], &lengths[next]);
            e != srtp_err_status_ok) {
            state.SkipWithError(("unprotect: " + std::to_string(e)).c_str());
            break;
        }
        ++next;
    }
}

void BM_ProtectOpenSsl(benchmark::State& state) { Protect(state, openssl); }
void BM_ProtectBuiltIn(benchmark::State& state) { Protect(state, builtin); }
void BM_UnprotectOpenSsl(benchmark::State& state) { Unprotect(state, openssl); }
void BM_UnprotectBuiltIn(benchmark::State& state) { Unprotect(state, builtin); }
void BM_GcmProtectOpenSsl(benchmark::State& state) { Protect(state, opensslGcm); }
void BM_GcmProtectBuiltIn(benchmark::State& state) { Protect(state, builtinGcm); }
void BM_GcmUnprotectOpenSsl(benchmark::State& state) { Unprotect(state, opensslGcm); }
void BM_GcmUnprotectBuiltIn(benchmark::State& state) { Unprotect(state, builtinGcm); }
BENCHMARK(BM_ProtectOpenSsl);
BENCHMARK(BM_ProtectBuiltIn);
BENCHMARK(BM_UnprotectOpenSsl);
BENCHMARK(BM_UnprotectBuiltIn);
BENCHMARK(BM_GcmProtectOpenSsl);
BENCHMARK(BM_GcmProtectBuiltIn);
BENCHMARK(BM_GcmUnprotectOpenSsl);
BENCHMARK(BM_GcmUnprotectBuiltIn);

}  // namespace

int main(int argc, char** argv) {
    if (srtp_init() != srtp_err_status_ok) return 1;
    // Sessions keep the primitives they were made with: the reference's first.
    builtin = Make(false);
    builtinGcm = Make(true);
    if (!rtc::impl::UseOpenSslSrtpCrypto()) {
        std::fprintf(stderr, "libsrtp2 refused the OpenSSL primitives\n");
        return 1;
    }
    // The same calls as above, but made after the switch, so these sessions pick up the OpenSSL
    // primitives.
    openssl = Make(false);
    opensslGcm = Make(true);
    return mvbench::RunWithRatios(argc, argv,
                                  {{"BM_ProtectOpenSsl", "BM_ProtectBuiltIn"},
                                   {"BM_UnprotectOpenSsl", "BM_UnprotectBuiltIn"},
                                   {"BM_GcmProtectOpenSsl", "BM_GcmProtectBuiltIn"},
                                   {"BM_GcmUnprotectOpenSsl", "BM_GcmUnprotectBuiltIn"}});
}
