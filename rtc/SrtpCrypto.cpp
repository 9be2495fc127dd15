/*
 * Implements AES-128 counter mode, AES-128-GCM and HMAC-SHA1 for libsrtp2 on OpenSSL's EVP
 * interface. Each primitive is a set of callbacks gathered in a constant type record with a test
 * case, and UseOpenSslSrtpCrypto registers the three records. A cipher is allocated and given its
 * key once; each packet then sets the IV, adds associated data for GCM, and encrypts or decrypts.
 * The authenticator is likewise keyed once, then started, updated and computed for each message.
 * One OpenSSL context lives in each instance through all of this, so the per-packet calls do not
 * load the key again.
 */
#include "rtc/SrtpCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "rtc/Global.h"

namespace rtc::impl {
namespace {

// The AES part of the key alone, and so also the offset at which the salt starts in the counter
// mode key.
constexpr int kAesKeyLen = SRTP_AES_128_KEY_LEN;
// Length of a full SHA-1 digest; HmacAlloc also uses it as the upper limit for key and tag
// lengths.
constexpr int kSha1Len = 20;

// One EVP context per cipher instance, freed with it.
struct CipherState {
    // Null when OpenSSL cannot allocate; NewCipher checks for that before the state is handed out.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherState() = default;
    // A copy would leave two owners freeing the same context.
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    // Not virtual, so an object must be destroyed through its derived type; otherwise the wipe in
    // ~IcmState would be skipped. Freeing a null context does nothing, which covers a failed
    // allocation.
    ~CipherState() { EVP_CIPHER_CTX_free(ctx); }
};

// Everything handed to libsrtp2 (the cipher and authenticator records, the cipher states) is made
// with calloc and released with free by the matching dealloc, as the library's own primitives
// do: the pair never goes through the global operator new and delete, which a program may
// replace (a counting allocator in a test, a sanitizer's own) with one side but not the other.
template <typename T>
T* Create() {
    // calloc only supplies the memory; the placement new is what runs the member initialisers,
    // including the creation of the EVP context.
    void* memory = std::calloc(1, sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

template <typename T>
void Destroy(T* object) {
    if (!object) return;
    // free runs no destructor, so it is called by hand first; it releases the EVP context.
    object->~T();
    std::free(object);
}

// Builds the library's cipher record and our state behind it. Both allocations are tried before
// the one check, so the failure branch has to cope with either being null, which free and Destroy
// both do. The caller's pointer is written only on success.
template <typename State>
srtp_err_status_t NewCipher(srtp_cipher_t** out, const srtp_cipher_type_t& type, int keyLen,
                            int algorithm) {
    auto* c = static_cast<srtp_cipher_t*>(std::calloc(1, sizeof(srtp_cipher_t)));
    State* state = Create<State>();
    if (!c || !state || !state->ctx) {
        std::free(c);
        Destroy(state);
        return srtp_err_status_alloc_fail;
    }
    c->type = &type;
    c->key_len = keyLen;
    c->algorithm = algorithm;
    // The callbacks get this pointer back as their untyped cv argument and cast it to State, so
    // the type record must belong to the same State.
    c->state = state;
    *out = c;
    return srtp_err_status_ok;
}

// State must be the type NewCipher was called with: c->state is untyped, and a wrong one would run
// the wrong destructor.
template <typename State>
srtp_err_status_t DeleteCipher(srtp_cipher_t* c) {
    if (!c) return srtp_err_status_bad_param;
    Destroy(static_cast<State*>(c->state));
    std::free(c);
    return srtp_err_status_ok;
}

// Runs the cipher over `octets` bytes in place, in the direction the context was set up for.
srtp_err_status_t CipherInPlace(EVP_CIPHER_CTX* ctx, uint8_t* buffer, unsigned int octets) {
    // An empty payload succeeds without a call into OpenSSL.
    if (octets == 0) return srtp_err_status_ok;
    int written = 0;
    // Counter mode and GCM produce exactly as many bytes as they are given, so a shorter count is
    // treated as a failure. OpenSSL allows input and output to be the same buffer.
    return EVP_CipherUpdate(ctx, buffer, &written, buffer, static_cast<int>(octets)) == 1 &&
                   written == static_cast<int>(octets)
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

// ---- AES-128 counter mode ----
//
// The 30-byte key is the AES key and the 14-byte session salt. Each packet's counter block is
// the salt (two zero bytes appended) XOR the 16 bytes libsrtp2 passes as the IV; the cipher
// counts up from there across the packet.

struct IcmState : CipherState {
    // The salt fills the first 14 bytes; the last two stay zero, leaving that end of the block to
    // the IV and the running count.
    uint8_t offset[16] = {};
    // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
    // not. The base destructor frees the context afterwards.
    ~IcmState() { OPENSSL_cleanse(offset, sizeof offset); }
};

// Fetched on the first call and kept for the life of the process, which spares a provider lookup
// at each key setup. A failed fetch stays null, and IcmAlloc then refuses to create ciphers.
const EVP_CIPHER* AesCtr() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return cipher;
}

// Declared ahead because IcmAlloc needs the record's address while the record itself names
// IcmAlloc.
extern const srtp_cipher_type_t kIcmType;

// The only accepted key length is 30: 16 bytes of AES key plus 14 of salt.
srtp_err_status_t IcmAlloc(srtp_cipher_t** out, int keyLen, int /*tagLen*/) {
    if (!out || keyLen != SRTP_AES_ICM_128_KEY_LEN_WSALT || !AesCtr())
        return srtp_err_status_bad_param;
    return NewCipher<IcmState>(out, kIcmType, keyLen, SRTP_AES_ICM_128);
}

// Splits the key: bytes 0 to 15 go to OpenSSL, bytes 16 to 29 into offset. No IV is given here, so
// IcmSetIv must run before data is processed.
srtp_err_status_t IcmInit(void* cv, const uint8_t* key) {
    auto* state = static_cast<IcmState*>(cv);
    std::memset(state->offset, 0, sizeof state->offset);
    std::memcpy(state->offset, key + kAesKeyLen, SRTP_SALT_LEN);
    return EVP_EncryptInit_ex(state->ctx, AesCtr(), nullptr, key, nullptr) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

// Builds the first counter block of a packet. A salt byte of 0xf0 and an IV byte of 0x01 give
// 0xf1; in the last two bytes offset is zero, so the IV passes through unchanged.
srtp_err_status_t IcmSetIv(void* cv, uint8_t* iv, srtp_cipher_direction_t) {
    auto* state = static_cast<IcmState*>(cv);
    uint8_t counter[16];
    for (int i = 0; i < 16; ++i) counter[i] = state->offset[i] ^ iv[i];
    // Null cipher and key keep what IcmInit loaded; only the counter is replaced, and the position
    // in the keystream starts afresh.
    return EVP_EncryptInit_ex(state->ctx, nullptr, nullptr, nullptr, counter) == 1
               ? srtp_err_status_ok
               : srtp_err_status_fail;
}

// Counter mode decrypts by encrypting; both run in place.
srtp_err_status_t IcmEncrypt(void* cv, uint8_t* buffer, unsigned int* octets) {
    return CipherInPlace(static_cast<IcmState*>(cv)->ctx, buffer, *octets);
}

// RFC 3711, B.2: the first two keystream blocks of the AES-CM test key and salt.
const uint8_t kIcmKey[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
// Not const, because the idx field of the test case is a pointer to writable bytes.
uint8_t kIcmIndex[16] = {};
// Zero bytes XORed with the keystream give the keystream itself, so the expected ciphertext below
// is simply those two blocks.
const uint8_t kIcmPlain[32] = {};
const uint8_t kIcmCipher[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t kIcmTest = {.key_length_octets = SRTP_AES_ICM_128_KEY_LEN_WSALT,
                                          .key = kIcmKey,
                                          .idx = kIcmIndex,
                                          .plaintext_length_octets = sizeof kIcmPlain,
                                          .plaintext = kIcmPlain,
                                          .ciphertext_length_octets = sizeof kIcmCipher,
                                          .ciphertext = kIcmCipher,
                                          .aad_length_octets = 0,
                                          .aad = nullptr,
                                          .tag_length_octets = 0,
                                          .next_test_case = nullptr};

// Counter mode has neither associated data nor a tag of its own, hence the null entries.
const srtp_cipher_type_t kIcmType = {.alloc = IcmAlloc,
                                     .dealloc = DeleteCipher<IcmState>,
                                     .init = IcmInit,
                                     .set_aad = nullptr,
                                     .encrypt = IcmEncrypt,
                                     .decrypt = IcmEncrypt,
                                     .set_iv = IcmSetIv,
                                     .get_tag = nullptr,
                                     .description = "AES-128 counter mode (OpenSSL)",
                                     .test_data = &kIcmTest,
                                     .id = SRTP_AES_ICM_128};

// ---- AES-128-GCM ----
//
// libsrtp2 forms the 12-byte IV itself and hands over the header (and for SRTCP the index) as
// associated data, possibly in several pieces, before the payload. The tag (16 or 8 bytes)
// follows the ciphertext: taken after encrypting, checked while decrypting.

constexpr uint32_t kGcmTagMax = 16;

// Both values are defaults: GcmAlloc replaces tagLen once, and GcmSetIv sets encrypt again for
// each packet.
struct GcmState : CipherState {
    uint32_t tagLen = kGcmTagMax;
    bool encrypt = true;
};

// Fetched once, as in AesCtr; null makes GcmAlloc refuse.
const EVP_CIPHER* AesGcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

extern const srtp_cipher_type_t kGcmType;

// The key length must be 28: 16 bytes of AES key plus 12 of salt. NewCipher knows nothing of tags,
// so the tag length is stored afterwards.
srtp_err_status_t GcmAlloc(srtp_cipher_t** out, int keyLen, int tagLen) {
    if (!out || keyLen != SRTP_AES_GCM_128_KEY_LEN_WSALT || (tagLen != 16 && tagLen != 8) ||
        !AesGcm())
        return srtp_err_status_bad_param;
    const srtp_err_status_t status = NewCipher<GcmState>(out, kGcmType, keyLen, SRTP_AES_GCM_128);
    // Only on success does *out point to a record whose state can be reached.
    if (status == srtp_err_status_ok)
        static_cast<GcmState*>((*out)->state)->tagLen = static_cast<uint32_t>(tagLen);
    return status;
}

// Only the AES key: the salt went into the IV.
srtp_err_status_t GcmInit(void* cv, const uint8_t* key) {
    auto* state = static_cast<GcmState*>(cv);
    // The direction given here is provisional, as GcmSetIv chooses it per packet. GCM runs AES
    // forwards both ways, so the loaded key serves either direction.
    return EVP_CipherInit_ex(state->ctx, AesGcm(), nullptr, key, nullptr, 1) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

// Starts a new message and must come before its associated data and payload. The direction is
// remembered so that the later calls can reject use in the wrong one.
srtp_err_status_t GcmSetIv(void* cv, uint8_t* iv, srtp_cipher_direction_t direction) {
    if (direction != srtp_direction_encrypt && direction != srtp_direction_decrypt)
        return srtp_err_status_bad_param;
    auto* state = static_cast<GcmState*>(cv);
    state->encrypt = direction == srtp_direction_encrypt;
    // Null cipher and key keep the earlier setup. OpenSSL's default IV length for GCM is 12 bytes,
    // which matches, so no length has to be set.
    return EVP_CipherInit_ex(state->ctx, nullptr, nullptr, nullptr, iv, state->encrypt ? 1 : 0) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

// May run several times for one packet, each piece continuing the last, but only between GcmSetIv
// and the payload.
srtp_err_status_t GcmSetAad(void* cv, const uint8_t* aad, uint32_t length) {
    if (length == 0) return srtp_err_status_ok;
    auto* state = static_cast<GcmState*>(cv);
    int written = 0;
    // The null output pointer is what marks the input as associated data rather than payload.
    return EVP_CipherUpdate(state->ctx, nullptr, &written, aad, static_cast<int>(length)) == 1
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

// Leaves the length as it is: the tag is not appended here but fetched through GcmGetTag. A
// context set up for decryption is refused.
srtp_err_status_t GcmEncrypt(void* cv, uint8_t* buffer, unsigned int* octets) {
    auto* state = static_cast<GcmState*>(cv);
    if (!state->encrypt) return srtp_err_status_bad_param;
    return CipherInPlace(state->ctx, buffer, *octets);
}

// Call once after the whole payload is encrypted. OpenSSL has the tag ready only after the final
// call, so the order inside the condition matters. The tag buffer must have room for tagLen bytes.
srtp_err_status_t GcmGetTag(void* cv, uint8_t* tag, uint32_t* length) {
    auto* state = static_cast<GcmState*>(cv);
    // GCM holds back no last block, so nothing is expected here, but the final call still takes an
    // output buffer.
    uint8_t none[16];
    int written = 0;
    if (!state->encrypt || EVP_CipherFinal_ex(state->ctx, none, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(state->ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(state->tagLen),
                            tag) != 1)
        return srtp_err_status_cipher_fail;
    *length = state->tagLen;
    return srtp_err_status_ok;
}

// The buffer holds the ciphertext and its tag; on success the length drops the tag.
srtp_err_status_t GcmDecrypt(void* cv, uint8_t* buffer, unsigned int* octets) {
    auto* state = static_cast<GcmState*>(cv);
    // The length check keeps the subtraction below from wrapping: 10 bytes with a 16-byte tag
    // would otherwise become a huge payload.
    if (state->encrypt || *octets < state->tagLen) return srtp_err_status_bad_param;
    // With the test case below, 76 - 16 = 60 bytes of payload, and the tag starts at offset 60.
    const unsigned int payload = *octets - state->tagLen;
    // The expected tag has to be in the context before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(state->ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(state->tagLen),
                            buffer + payload) != 1)
        return srtp_err_status_auth_fail;
    // Writes the plaintext over the ciphertext before the tag has been compared. After an
    // authentication failure the buffer is therefore already changed, and its contents must not be
    // used.
    if (srtp_err_status_t s = CipherInPlace(state->ctx, buffer, payload); s != srtp_err_status_ok)
        return s;
    uint8_t none[16];
    int written = 0;
    // The verdict on the tag, covering associated data and payload; *octets is shortened only once
    // it matches.
    if (EVP_CipherFinal_ex(state->ctx, none, &written) != 1) return srtp_err_status_auth_fail;
    *octets = payload;
    return srtp_err_status_ok;
}

// AES-GCM's published test case 4 (128-bit key, 60 bytes of plaintext, 20 of associated data),
// with the IV doubling as the 12-byte salt.
const uint8_t kGcmKey[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {
    0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30,
    0x83, 0x08, 0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
// Writable for the same reason as kIcmIndex.
uint8_t kGcmIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const uint8_t kGcmPlain[60] = {
    0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
const uint8_t kGcmAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                             0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
// 60 bytes of ciphertext and then the 16-byte tag, the layout GcmDecrypt expects.
const uint8_t kGcmCipher[76] = {
    0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24, 0x4b, 0x72, 0x21, 0xb7, 0x84, 0xd0, 0xd4, 0x9c,
    0xe3, 0xaa, 0x21, 0x2f, 0x2c, 0x02, 0xa4, 0xe0, 0x35, 0xc1, 0x7e, 0x23, 0x29, 0xac, 0xa1, 0x2e,
    0x21, 0xd5, 0x14, 0xb2, 0x54, 0x66, 0x93, 0x1c, 0x7d, 0x8f, 0x6a, 0x5a, 0xac, 0x84, 0xaa, 0x05,
    0x1b, 0xa3, 0x0b, 0x39, 0x6a, 0x0a, 0xac, 0x97, 0x3d, 0x58, 0xe0, 0x91,
    // tag
    0x5b, 0xc9, 0x4f, 0xbc, 0x32, 0x21, 0xa5, 0xdb, 0x94, 0xfa, 0xe9, 0x5a, 0xe7, 0x12, 0x1a, 0x47};
const srtp_cipher_test_case_t kGcmTest = {.key_length_octets = SRTP_AES_GCM_128_KEY_LEN_WSALT,
                                          .key = kGcmKey,
                                          .idx = kGcmIv,
                                          .plaintext_length_octets = sizeof kGcmPlain,
                                          .plaintext = kGcmPlain,
                                          .ciphertext_length_octets = sizeof kGcmCipher,
                                          .ciphertext = kGcmCipher,
                                          .aad_length_octets = sizeof kGcmAad,
                                          .aad = kGcmAad,
                                          .tag_length_octets = 16,
                                          .next_test_case = nullptr};

// Unlike counter mode, the two directions need separate functions: decrypting takes the tag from
// the buffer and checks it, while encrypting leaves it to get_tag.
const srtp_cipher_type_t kGcmType = {.alloc = GcmAlloc,
                                     .dealloc = DeleteCipher<GcmState>,
                                     .init = GcmInit,
                                     .set_aad = GcmSetAad,
                                     .encrypt = GcmEncrypt,
                                     .decrypt = GcmDecrypt,
                                     .set_iv = GcmSetIv,
                                     .get_tag = GcmGetTag,
                                     .description = "AES-128-GCM (OpenSSL)",
                                     .test_data = &kGcmTest,
                                     .id = SRTP_AES_GCM_128};

// ---- HMAC-SHA1 ----
//
// The context keeps the key's inner and outer hashes; each packet starts again from them.

const EVP_MAC* Hmac() {
    // Fetched once and kept, like the ciphers; on failure it stays null and HmacAlloc refuses.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

extern const srtp_auth_type_t kHmacType;

// The context goes first because its only pointer is in the record. Freeing a null context does
// nothing.
srtp_err_status_t HmacDealloc(srtp_auth_t* a) {
    if (!a) return srtp_err_status_bad_param;
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(a->state));
    std::free(a);
    return srtp_err_status_ok;
}

// Accepts keys and tags of 0 to 20 bytes. The context made here has neither digest nor key until
// HmacInit runs, and *out is written only on success.
srtp_err_status_t HmacAlloc(srtp_auth_t** out, int keyLen, int outLen) {
    if (!out || keyLen < 0 || keyLen > kSha1Len || outLen < 0 || outLen > kSha1Len || !Hmac())
        return srtp_err_status_bad_param;
    auto* a = static_cast<srtp_auth_t*>(std::calloc(1, sizeof(srtp_auth_t)));
    if (!a) return srtp_err_status_alloc_fail;
    // The cast is there because EVP_MAC_CTX_new takes a pointer to non-const; the new context
    // holds its own reference to the algorithm.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(const_cast<EVP_MAC*>(Hmac()));
    if (!ctx) {
        std::free(a);
        return srtp_err_status_alloc_fail;
    }
    a->type = &kHmacType;
    a->state = ctx;
    a->out_len = outLen;
    a->key_len = keyLen;
    a->prefix_len = 0;
    *out = a;
    return srtp_err_status_ok;
}

// Sets digest and key together, once per key. The context remembers both, which is what lets
// HmacStart pass neither.
srtp_err_status_t HmacInit(void* state, const uint8_t* key, int keyLen) {
    static const uint8_t kNoKey = 0;
    // The length 0 tells OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous one"; an empty key is a key.
    return EVP_MAC_init(static_cast<EVP_MAC_CTX*>(state), keyLen > 0 ? key : &kNoKey,
                        static_cast<size_t>(keyLen), params) == 1
               ? srtp_err_status_ok
               : srtp_err_status_auth_fail;
}

// Null key and no parameters restart the MAC with the key from HmacInit. It has to run before each
// new message, since HmacCompute leaves the context finished.
srtp_err_status_t HmacStart(void* state) {
    return EVP_MAC_init(static_cast<EVP_MAC_CTX*>(state), nullptr, 0, nullptr) == 1
               ? srtp_err_status_ok
               : srtp_err_status_auth_fail;
}

srtp_err_status_t HmacUpdate(void* state, const uint8_t* buffer, int octets) {
    // A negative count would turn into an enormous size_t in the call below.
    if (octets < 0) return srtp_err_status_bad_param;
    return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(state), buffer, static_cast<size_t>(octets)) ==
                   1
               ? srtp_err_status_ok
               : srtp_err_status_auth_fail;
}

// Adds the last piece of the message to whatever HmacUpdate was given since HmacStart, then
// finishes the MAC. The tag length is checked first, so a bad one leaves the context untouched.
srtp_err_status_t HmacCompute(void* state, const uint8_t* buffer, int octets, int tagLen,
                              uint8_t* tag) {
    if (tagLen < 0 || tagLen > kSha1Len) return srtp_err_status_bad_param;
    if (srtp_err_status_t s = HmacUpdate(state, buffer, octets); s != srtp_err_status_ok) return s;
    // The full digest goes to a local buffer because the caller's may be shorter: for an 80-bit
    // tag only the first 10 of the 20 bytes are copied out.
    uint8_t digest[kSha1Len];
    size_t length = 0;
    if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(state), digest, &length, sizeof digest) != 1 ||
        length != sizeof digest)
        return srtp_err_status_auth_fail;
    std::memcpy(tag, digest, static_cast<size_t>(tagLen));
    return srtp_err_status_ok;
}

// RFC 2202, test case 1.
const uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                              0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t kHmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t kHmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                              0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kHmacTest = {.key_length_octets = sizeof kHmacKey,
                                         .key = kHmacKey,
                                         .data_length_octets = sizeof kHmacData,
                                         .data = kHmacData,
                                         .tag_length_octets = sizeof kHmacTag,
                                         .tag = kHmacTag,
                                         .next_test_case = nullptr};

// The library reaches the functions above only through this record, and the records of live
// authenticators point back to it, so it must last as long as they do.
const srtp_auth_type_t kHmacType = {.alloc = HmacAlloc,
                                    .dealloc = HmacDealloc,
                                    .init = HmacInit,
                                    .compute = HmacCompute,
                                    .update = HmacUpdate,
                                    .start = HmacStart,
                                    .description = "HMAC-SHA1 (OpenSSL)",
                                    .test_data = &kHmacTest,
                                    .id = SRTP_HMAC_SHA1};

}  // namespace

// Replaces the three primitives independently: one refusal neither stops the next attempt nor
// undoes an earlier success. False can therefore mean a mix of OpenSSL and built-in primitives,
// which still work together because each keeps to the library's interface.
bool UseOpenSslSrtpCrypto() {
    // libsrtp2 stores the pointer rather than a copy of the record, which is why the records are
    // constants with static lifetime.
    const srtp_err_status_t cipher = srtp_replace_cipher_type(&kIcmType, SRTP_AES_ICM_128);
    const srtp_err_status_t auth = srtp_replace_auth_type(&kHmacType, SRTP_HMAC_SHA1);
    const srtp_err_status_t gcm = srtp_replace_cipher_type(&kGcmType, SRTP_AES_GCM_128);
    if (cipher == srtp_err_status_ok && auth == srtp_err_status_ok && gcm == srtp_err_status_ok) {
        Log(LogLevel::Info, "SRTP: AES-CM, HMAC-SHA1 and AES-GCM run on OpenSSL");
        return true;
    }
    // The numbers logged are libsrtp2 status codes, where 0 means that primitive was accepted, so
    // the message shows which ones were refused.
    Log(LogLevel::Warning, "SRTP: OpenSSL primitives refused by libsrtp2's self-test (AES-CM " +
                               std::to_string(cipher) + ", HMAC-SHA1 " + std::to_string(auth) +
                               ", AES-GCM " + std::to_string(gcm) +
                               "); keeping the built-in ones where refused");
    return false;
}

}  // namespace rtc::impl
