/*
 * Computes an MD5 digest piece by piece: update gathers bytes in a 64-byte buffer and runs
 * transform on each full block, finalize pads the message and writes the digest, and hexdigest
 * prints it. The calls share the running state, the bit count and the buffer. Finalizing clears
 * the count and buffer but not the state, and init is private, so one object serves one message.
 */
#include "common/md5.h"

#include <cstring>

#include "common/Hex.h"

namespace {

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must lie between 1 and 31, as a shift by 32 would be undefined; the shifts in kShift run from
// 4 to 23.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and sine constants of RFC 1321, round by round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5::MD5() { init(); }

MD5::MD5(std::string_view text) {
    init();
    update(text.data(), static_cast<size_type>(text.size()));
    finalize();
}

void MD5::init() {
    finalized_ = false;
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
}

// Reads words low byte first whatever the host's byte order: 01 02 03 04 becomes 0x04030201. len
// counts bytes and must be a multiple of 4.
void MD5::decode(uint32_t output[], const uint8_t input[], size_type len) {
    for (size_type i = 0, j = 0; j < len; ++i, j += 4) {
        output[i] = uint32_t(input[j]) | (uint32_t(input[j + 1]) << 8) |
                    (uint32_t(input[j + 2]) << 16) | (uint32_t(input[j + 3]) << 24);
    }
}

void MD5::encode(uint8_t output[], const uint32_t input[], size_type len) {
    for (size_type i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = input[i] & 0xff;
        output[j + 1] = (input[i] >> 8) & 0xff;
        output[j + 2] = (input[i] >> 16) & 0xff;
        output[j + 3] = (input[i] >> 24) & 0xff;
    }
}

void MD5::transform(const uint8_t block[kBlockSize]) {
    uint32_t x[16];
    decode(x, block, kBlockSize);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f = 0;
        int g = 0;
        // g picks the message word, and each round visits all 16 in another order: round 1 starts
        // at i = 16 with 81 % 16 = 1, then 6; round 2 starts at 5, then 8; round 3 at 0, then 7.
        switch (round) {
            case 0: f = F(b, c, d); g = i; break;
            case 1: f = G(b, c, d); g = (5 * i + 1) % 16; break;
            case 2: f = H(b, c, d); g = (3 * i + 5) % 16; break;
            default: f = I(b, c, d); g = (7 * i) % 16; break;
        }
        const uint32_t next = b + Rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, not replacing it, chains this block to those before it; the sums
    // wrap modulo 2^32 as MD5 requires.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void MD5::update(const unsigned char* input, size_type length) {
    // Bytes already waiting in the buffer: after 70 bytes the count is 560 bits, and 560 / 8 % 64
    // = 6.
    size_type index = count_[0] / 8 % kBlockSize;
    // A sum smaller than what was added has wrapped, so a carry goes to the high word. The next
    // line adds the bits that the shift by 3 pushed out: 2^29 bytes give 0 here and 1 there.
    if ((count_[0] += (length << 3)) < (length << 3)) count_[1]++;
    count_[1] += (length >> 29);

    const size_type first = kBlockSize - index;
    size_type i = 0;
    // With 6 bytes waiting and 100 coming, 58 complete the buffered block; the other 42 are too
    // few for a block and go to the start of the buffer.
    if (length >= first) {
        std::memcpy(&buffer_[index], input, first);
        transform(buffer_);
        for (i = first; i + kBlockSize <= length; i += kBlockSize) transform(&input[i]);
        index = 0;
    }
    std::memcpy(&buffer_[index], &input[i], length - i);
}

void MD5::update(const char* input, size_type length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    static const unsigned char kPadding[64] = {0x80};
    // A second call must not hash more padding into the state, so it leaves the digest as it is.
    if (finalized_) return *this;

    unsigned char bits[8];
    // The length is saved before padding, because update counts the padding too.
    encode(bits, count_, 8);
    const size_type index = count_[0] / 8 % 64;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. At least the 0x80 byte is added: index
    // 55 gives 1, while index 56 gives 64 and spills into another block.
    const size_type padLen = index < 56 ? 56 - index : 120 - index;
    update(kPadding, padLen);
    // These 8 bytes fill the block exactly, so the last transform runs here, before the state is
    // read out.
    update(bits, 8);
    encode(digest_, state_, 16);

    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(count_, 0, sizeof count_);
    finalized_ = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized_) return {};
    std::string out;
    out.reserve(32);
    for (const uint8_t b : digest_) {
        out.push_back(Common::kHexLower[b >> 4]);
        out.push_back(Common::kHexLower[b & 0xF]);
    }
    return out;
}

std::string md5(std::string_view text) { return MD5(text).hexdigest(); }
