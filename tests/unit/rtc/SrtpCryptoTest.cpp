#include <gtest/gtest.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/SrtpCrypto.h"

// libsrtp2 exports its registry's lookups, though the header that declares them is not installed.
extern "C" const srtp_cipher_type_t* srtp_crypto_kernel_get_cipher_type(srtp_cipher_type_id_t id);
extern "C" const srtp_auth_type_t* srtp_crypto_kernel_get_auth_type(srtp_auth_type_id_t id);

namespace {

std::string InUse() {
    return std::string(srtp_crypto_kernel_get_cipher_type(SRTP_AES_ICM_128)->description) + ", " +
           srtp_crypto_kernel_get_auth_type(SRTP_HMAC_SHA1)->description + ", " +
           srtp_crypto_kernel_get_cipher_type(SRTP_AES_GCM_128)->description;
}

using Bytes = std::vector<uint8_t>;
using PolicySetter = void (*)(srtp_crypto_policy_t*);

struct Profile {
    const char* name;
    PolicySetter rtp;
    PolicySetter rtcp;
};

// Every profile that uses AES-CM or HMAC-SHA1 (the primitives replaced), and one that uses both
// only through key derivation.
const Profile kProfiles[] = {
    {"AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default,
     srtp_crypto_policy_set_rtp_default},
    {"AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     srtp_crypto_policy_set_rtp_default},
    {"AES_CM_128_NULL_AUTH", srtp_crypto_policy_set_aes_cm_128_null_auth,
     srtp_crypto_policy_set_rtp_default},
    {"NULL_CIPHER_HMAC_SHA1_80", srtp_crypto_policy_set_null_cipher_hmac_sha1_80,
     srtp_crypto_policy_set_null_cipher_hmac_sha1_80},
    {"AEAD_AES_128_GCM", srtp_crypto_policy_set_aes_gcm_128_16_auth,
     srtp_crypto_policy_set_aes_gcm_128_16_auth},
    // SRTCP authenticated only: the tag covers the whole packet and nothing is encrypted.
    {"AEAD_AES_128_GCM_8", srtp_crypto_policy_set_aes_gcm_128_8_auth,
     srtp_crypto_policy_set_aes_gcm_128_8_only_auth},
};

srtp_t Session(const Profile& profile, bool outbound) {
    static uint8_t key[SRTP_AES_ICM_128_KEY_LEN_WSALT];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x51 + 7 * i);
    srtp_policy_t policy{};
    profile.rtp(&policy.rtp);
    profile.rtcp(&policy.rtcp);
    policy.key = key;
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 1024;
    srtp_t session = nullptr;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok) << profile.name;
    return session;
}

Bytes Rtp(uint16_t seq, size_t payload) {
    Bytes p(12 + payload + SRTP_MAX_TRAILER_LEN);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = 0x12;
    p[7] = static_cast<uint8_t>(seq);
    p[8] = 0xca;
    p[9] = 0xfe;
    p[10] = 0x01;
    p[11] = 0x02;
    for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(i * 31 + seq);
    p.resize(12 + payload);
    return p;
}

Bytes Rtcp(uint8_t fill) {
    // A receiver report with one block, then room for the SRTCP trailer.
    Bytes p = {0x81, 201, 0x00, 0x07, 0xca, 0xfe, 0x01, 0x02};
    for (int i = 0; i < 24; ++i) p.push_back(static_cast<uint8_t>(fill + i));
    return p;
}

using Protect = srtp_err_status_t (*)(srtp_t, void*, int*);

Bytes Apply(Protect op, srtp_t session, Bytes packet, srtp_err_status_t& status) {
    int length = static_cast<int>(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
    status = op(session, packet.data(), &length);
    packet.resize(status == srtp_err_status_ok ? static_cast<size_t>(length) : 0);
    return packet;
}

// The sessions of one profile: the library's own primitives and OpenSSL's, each way.
struct Pair {
    srtp_t builtinOut, builtinIn, opensslOut, opensslIn;
};

// Sizes around the AES block and a full video packet; sequence numbers across the rollover,
// which moves the packet index into the counter's upper bytes.
const size_t kPayloads[] = {0, 1, 15, 16, 17, 160, 1188, 1400};
const uint16_t kSequence[] = {65533, 65534, 65535, 0, 1, 2, 3, 4};

TEST(SrtpCryptoTest, OpenSslPrimitivesProtectAndVerifyByteForByteAsTheBuiltInOnes) {
    // Start from the library's own primitives whatever ran before in this process: sessions
    // keep the primitives they were made with.
    srtp_shutdown();
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    std::vector<Pair> pairs;
    for (const Profile& profile : kProfiles)
        pairs.push_back({Session(profile, true), Session(profile, false), nullptr, nullptr});
    EXPECT_EQ(InUse().find("OpenSSL"), std::string::npos) << InUse();
    ASSERT_TRUE(rtc::impl::UseOpenSslSrtpCrypto());
    EXPECT_EQ(InUse(),
              "AES-128 counter mode (OpenSSL), HMAC-SHA1 (OpenSSL), AES-128-GCM (OpenSSL)");
    for (size_t i = 0; i < pairs.size(); ++i) {
        pairs[i].opensslOut = Session(kProfiles[i], true);
        pairs[i].opensslIn = Session(kProfiles[i], false);
    }

    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& s = pairs[i];
        SCOPED_TRACE(kProfiles[i].name);
        for (size_t k = 0; k < std::size(kSequence); ++k) {
            const Bytes plain = Rtp(kSequence[k], kPayloads[k]);
            srtp_err_status_t a, b, c, d;
            const Bytes builtin = Apply(srtp_protect, s.builtinOut, plain, a);
            const Bytes openssl = Apply(srtp_protect, s.opensslOut, plain, b);
            ASSERT_EQ(a, srtp_err_status_ok);
            ASSERT_EQ(b, srtp_err_status_ok);
            ASSERT_GE(openssl.size(), plain.size());
            EXPECT_EQ(openssl, builtin) << "seq " << kSequence[k] << ", " << kPayloads[k];
            // Each side takes what the other protected.
            EXPECT_EQ(Apply(srtp_unprotect, s.builtinIn, openssl, c), plain);
            EXPECT_EQ(Apply(srtp_unprotect, s.opensslIn, builtin, d), plain);
            EXPECT_EQ(c, srtp_err_status_ok);
            EXPECT_EQ(d, srtp_err_status_ok);

            const Bytes rtcp = Rtcp(static_cast<uint8_t>(k));
            const Bytes builtinRtcp = Apply(srtp_protect_rtcp, s.builtinOut, rtcp, a);
            const Bytes opensslRtcp = Apply(srtp_protect_rtcp, s.opensslOut, rtcp, b);
            ASSERT_EQ(a, srtp_err_status_ok);
            ASSERT_EQ(b, srtp_err_status_ok);
            EXPECT_EQ(opensslRtcp, builtinRtcp);
            EXPECT_EQ(Apply(srtp_unprotect_rtcp, s.opensslIn, builtinRtcp, d), rtcp);
            EXPECT_EQ(d, srtp_err_status_ok);
            EXPECT_EQ(Apply(srtp_unprotect_rtcp, s.builtinIn, opensslRtcp, c), rtcp);
            EXPECT_EQ(c, srtp_err_status_ok);
        }
    }

    // A changed byte anywhere under the tag fails verification, and the packet is not taken;
    // the untouched packet still is.
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (kProfiles[i].rtp == srtp_crypto_policy_set_aes_cm_128_null_auth) continue;
        SCOPED_TRACE(kProfiles[i].name);
        const Pair& s = pairs[i];
        srtp_err_status_t status;
        const Bytes plain = Rtp(5, 1200);
        const Bytes packet = Apply(srtp_protect, s.opensslOut, plain, status);
        ASSERT_EQ(status, srtp_err_status_ok);
        for (const size_t at : {size_t{1}, size_t{40}, packet.size() - 1}) {
            Bytes forged = packet;
            forged[at] ^= 0x01;
            Apply(srtp_unprotect, s.opensslIn, forged, status);
            EXPECT_EQ(status, srtp_err_status_auth_fail) << "byte " << at;
        }
        EXPECT_EQ(Apply(srtp_unprotect, s.opensslIn, packet, status), plain);
        EXPECT_EQ(status, srtp_err_status_ok);
    }

    for (const Pair& p : pairs)
        for (srtp_t session : {p.builtinOut, p.builtinIn, p.opensslOut, p.opensslIn})
            srtp_dealloc(session);
}

}  // namespace
