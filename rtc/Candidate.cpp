/*
 * Parses an ICE candidate line into typed fields and prints it back. The constructors that take
 * text run parse, which checks the fixed leading words in order, keeps the remaining words as a
 * tail, and then derives type, transport and address family from the stored text. The original
 * spelling is kept beside the derived values, and candidate() rebuilds the line from it. Equality
 * and the SDP conversion both build on candidate().
 */
#include "rtc/Candidate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace rtc {
namespace {

constexpr size_t kMaxCandidateLength = 4096;

std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
    // Twenty characters are enough for any 64-bit decimal number.
    if (s.empty() || s.size() > 20) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole word must be consumed: "12x" stops at the x and is refused. A number too large for
    // T sets ec and is refused as well.
    return ec == std::errc() && p == s.data() + s.size();
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool IsIceChar(char c) {
    // foundation: 1*32 ice-char (ALPHA / DIGIT / "+" / "/")
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

}  // namespace

Candidate::Candidate() = default;

Candidate::Candidate(std::string candidate) { parse(std::move(candidate)); }

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
    parse(std::move(candidate));
}

void Candidate::parse(std::string text) {
    if (text.size() > kMaxCandidateLength) throw std::invalid_argument("ICE candidate too long");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (std::any_of(text.begin(), text.end(),
                    [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }))
        throw std::invalid_argument("Control character in ICE candidate");
    std::string_view view(text);
    if (view.substr(0, 2) == "a=") view.remove_prefix(2);
    if (view.substr(0, 10) != "candidate:") throw std::invalid_argument("Not an ICE candidate");
    view.remove_prefix(10);

    const auto words = SplitWords(view);
    // The layout is foundation, component, transport, priority, address, port, "typ" and type,
    // which makes words 0 to 7. Every index below relies on this check.
    if (words.size() < 8 || words[6] != "typ")
        throw std::invalid_argument("Invalid ICE candidate format");

    foundation_ = words[0];
    if (foundation_.empty() || foundation_.size() > 32 ||
        !std::all_of(foundation_.begin(), foundation_.end(), IsIceChar))
        throw std::invalid_argument("Invalid ICE candidate foundation");
    if (!ParseNumber(words[1], component_) || component_ < 1 || component_ > 256)
        throw std::invalid_argument("Invalid ICE candidate component");
    transport_ = words[2];
    if (!ParseNumber(words[3], priority_))
        throw std::invalid_argument("Invalid ICE candidate priority");
    node_ = words[4];
    if (node_.empty() || node_.size() > 255) throw std::invalid_argument("Invalid ICE address");
    // Read into 32 bits and then range checked, so 70000 is refused and not wrapped to 4464 by the
    // cast.
    uint32_t port = 0;
    if (!ParseNumber(words[5], port) || port > 65535)
        throw std::invalid_argument("Invalid ICE candidate port");
    port_ = static_cast<uint16_t>(port);
    typeText_ = words[7];

    // Words after the type are joined with single spaces, so runs of blanks collapse when the line
    // is printed.
    tail_.clear();
    for (size_t i = 8; i < words.size(); ++i) {
        if (!tail_.empty()) tail_ += ' ';
        tail_ += words[i];
    }

    // Lower case is used for the comparison only; typeText_ keeps the spelling for candidate(). An
    // unfamiliar type is accepted as Unknown.
    const std::string type = Lower(typeText_);
    type_ = type == "host"    ? Type::Host
            : type == "srflx" ? Type::ServerReflexive
            : type == "prflx" ? Type::PeerReflexive
            : type == "relay" ? Type::Relayed
                              : Type::Unknown;

    const std::string transport = Lower(transport_);
    if (transport == "udp") {
        transportType_ = TransportType::Udp;
    } else if (transport == "tcp") {
        transportType_ = TransportType::TcpUnknown;
        // The words after the type are read as name and value pairs, hence the step of two; a
        // value that happens to read "tcptype" is not taken for a name. A name without a value at
        // the end is ignored, and without a tcptype pair the result stays TcpUnknown.
        for (size_t i = 8; i + 1 < words.size(); i += 2) {
            if (words[i] != "tcptype") continue;
            const std::string t = Lower(words[i + 1]);
            transportType_ = t == "active"    ? TransportType::TcpActive
                             : t == "passive" ? TransportType::TcpPassive
                             : t == "so"      ? TransportType::TcpSo
                                              : TransportType::TcpUnknown;
        }
    } else {
        transportType_ = TransportType::Unknown;
    }

    in6_addr a6{};
    in_addr a4{};
    // inet_pton accepts numeric literals only, so nothing is looked up here and a host name ends
    // as Unresolved.
    if (inet_pton(AF_INET, node_.c_str(), &a4) == 1)
        family_ = Family::Ipv4;
    else if (inet_pton(AF_INET6, node_.c_str(), &a6) == 1)
        family_ = Family::Ipv6;
    else
        family_ = Family::Unresolved;
}

std::string Candidate::candidate() const {
    std::string out = "candidate:" + foundation_ + " " + std::to_string(component_) + " " +
                      transport_ + " " + std::to_string(priority_) + " " + node_ + " " +
                      std::to_string(port_) + " typ " + typeText_;
    if (!tail_.empty()) out += " " + tail_;
    return out;
}

std::string Candidate::mid() const { return mid_; }

void Candidate::hintMid(std::string mid) {
    // Fills in a missing mid but does not replace one that was given.
    if (mid_.empty()) mid_ = std::move(mid);
}

std::optional<std::string> Candidate::address() const {
    if (family_ == Family::Unresolved) return std::nullopt;
    return node_;
}

bool Candidate::operator==(const Candidate& other) const {
    // Compares the printed text, so two candidates that differ only in "UDP" and "udp" are
    // unequal.
    return candidate() == other.candidate() && mid_ == other.mid_;
}

Candidate::operator std::string() const { return "a=" + candidate(); }

}  // namespace rtc
