// SDP offers and ICE candidate lines from browsers: parse, print, parse the print again.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/Candidate.h"
#include "rtc/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        rtc::Description d(text, "offer");
        const std::string printed = d;
        rtc::Description again(printed, "offer");
        if (std::string(again) != printed) __builtin_trap();  // printing is stable
    } catch (const std::invalid_argument&) {
    }
    try {
        rtc::Candidate c(text, "0");
        if (rtc::Candidate(std::string(c), "0") != c) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
