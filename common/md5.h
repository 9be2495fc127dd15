#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// MD5 digest (RFC 1321). Used to derive identifiers, never for security.
class MD5 {
public:
    using size_type = uint32_t;

    MD5();
    explicit MD5(std::string_view text);

    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    MD5& finalize();
    // 32 lower-case hexadecimal digits; empty before finalize().
    std::string hexdigest() const;

private:
    static constexpr size_type kBlockSize = 64;

    void init();
    void transform(const uint8_t block[kBlockSize]);
    static void decode(uint32_t output[], const uint8_t input[], size_type len);
    static void encode(uint8_t output[], const uint32_t input[], size_type len);

    bool finalized_ = false;
    uint8_t buffer_[kBlockSize] = {};
    uint32_t count_[2] = {};  // bits so far, low word first
    uint32_t state_[4] = {};
    uint8_t digest_[16] = {};
};

std::string md5(std::string_view text);
