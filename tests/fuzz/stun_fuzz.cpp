// STUN from the network as the ICE agent sees it first: the length check and the message
// validation of libnice's STUN code, which the layer relies on for every connectivity check.
#include <stun/stunagent.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (stun_message_validate_buffer_length(data, size, true) <= 0) return 0;
    static const uint16_t known[] = {
        STUN_ATTRIBUTE_USERNAME,        STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
        STUN_ATTRIBUTE_FINGERPRINT,     STUN_ATTRIBUTE_PRIORITY,
        STUN_ATTRIBUTE_USE_CANDIDATE,   STUN_ATTRIBUTE_ICE_CONTROLLED,
        STUN_ATTRIBUTE_ICE_CONTROLLING, 0};
    StunAgent agent;
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_USE_FINGERPRINT |
                                                     STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS));
    std::vector<uint8_t> buffer(data, data + size);
    StunMessage msg;
    StunDefaultValidaterData creds[] = {
        {reinterpret_cast<uint8_t*>(const_cast<char*>("a:b")), 3,
         reinterpret_cast<uint8_t*>(const_cast<char*>("password")), 8},
        {nullptr, 0, nullptr, 0}};
    if (stun_agent_validate(&agent, &msg, buffer.data(), buffer.size(),
                            stun_agent_default_validater, creds) == STUN_VALIDATION_SUCCESS) {
        struct sockaddr_storage addr;
        socklen_t len = sizeof addr;
        stun_message_find_xor_addr(&msg, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &addr, &len);
        uint32_t priority = 0;
        stun_message_find32(&msg, STUN_ATTRIBUTE_PRIORITY, &priority);
    }
    return 0;
}
