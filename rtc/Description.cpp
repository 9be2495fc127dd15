/*
 * Reads SDP text into a Description with its Media sections and prints such a model back as SDP.
 * Description::parse walks the lines: an m= line opens a section, ICE, DTLS and candidate
 * attributes go to the Description wherever they stand, and the other attributes go to
 * parseSdpLine of the open section. generateSdp goes the other way and repeats the shared ICE and
 * DTLS values under every section that is not rejected. In each Media, order_ and rtpMaps_ must
 * list the same payload types, since printing follows the first and looks up the second.
 */
#include "rtc/Description.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {
namespace {

// Hostile offers are bounded before any work is done on them.
constexpr size_t kMaxSdpSize = 256 * 1024;
// Also bounds the pairwise mid comparison in parse, which for 256 sections makes at most 32640
// comparisons.
constexpr size_t kMaxMediaSections = 256;

bool ParseInt(std::string_view s, int& out, int max) {
    // Ten digits reach at most 9999999999, which fits in long long, so the sum cannot overflow
    // before it is compared with max. On failure out is left alone.
    if (s.empty() || s.size() > 10) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = static_cast<int>(v);
    return true;
}

bool ParseU32(std::string_view s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    // The full 32-bit range is accepted: 4294967295 passes, while 4294967296 sets ec and is
    // refused.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The words are views into text, so the text must outlive the result.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Splits "key:value" of an attribute line body ("rtpmap:96 H264/90000").
std::pair<std::string_view, std::string_view> SplitAttribute(std::string_view attr) {
    // Splits at the first colon only, because a value such as a fingerprint has colons of its own.
    // An attribute without a colon is all key, with an empty value.
    const size_t colon = attr.find(':');
    if (colon == std::string_view::npos) return {attr, {}};
    return {attr.substr(0, colon), attr.substr(colon + 1)};
}

std::optional<Description::Direction> ParseDirection(std::string_view s) {
    if (s == "sendonly") return Description::Direction::SendOnly;
    if (s == "recvonly") return Description::Direction::RecvOnly;
    if (s == "sendrecv") return Description::Direction::SendRecv;
    if (s == "inactive") return Description::Direction::Inactive;
    return std::nullopt;
}

const char* DirectionText(Description::Direction dir) {
    switch (dir) {
        case Description::Direction::SendOnly:
            return "sendonly";
        case Description::Direction::RecvOnly:
            return "recvonly";
        case Description::Direction::SendRecv:
            return "sendrecv";
        case Description::Direction::Inactive:
            return "inactive";
        default:
            // generateSdp takes null to mean that no direction line is written.
            return nullptr;
    }
}

size_t FingerprintBytes(std::string_view algorithm) {
    if (algorithm == "sha-1") return 20;
    if (algorithm == "sha-224") return 28;
    if (algorithm == "sha-256") return 32;
    if (algorithm == "sha-384") return 48;
    if (algorithm == "sha-512") return 64;
    // Zero marks an algorithm that NormalizeFingerprint refuses.
    return 0;
}

// "sha-256 ab:cd:.." → "sha-256 AB:CD:..", or nothing when the text is not a fingerprint.
std::optional<std::string> NormalizeFingerprint(std::string_view text) {
    const auto words = Words(text);
    if (words.size() != 2) return std::nullopt;
    std::string algorithm(words[0]);
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t bytes = FingerprintBytes(algorithm);
    std::string value(words[1]);
    // Each byte takes two hex digits, with a colon between bytes: n * 3 - 1 characters, or 95 for
    // the 32 bytes of sha-256.
    if (bytes == 0 || value.size() != bytes * 3 - 1) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The colons fall at indexes 2, 5, 8 and so on.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return algorithm + " " + value;
}

bool IsTokenText(std::string_view s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    // Refuses blanks, control characters and non-ASCII bytes, so an accepted value stays one word
    // when it is printed again.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// ---- Media ----------------------------------------------------------------------------------

Description::Media::Media(std::string type, std::string mid, Direction dir)
    : type_(std::move(type)), mid_(std::move(mid)), direction_(dir) {}

// A substring test: "UDP/TLS/RTP/SAVPF" is RTP and "UDP/DTLS/SCTP" is not. The answer decides
// whether formats are kept as payload types or as plain words.
bool Description::Media::isRtp() const { return protocol_.find("RTP") != std::string::npos; }

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name,
                                 std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
    // The number is listed once, while the attribute lines below are appended on each call.
    if (!hasSSRC(ssrc)) ssrcs_.push_back(ssrc);
    if (name) ssrcLines_.emplace_back(ssrc, "cname:" + *name);
    // Without a track id the msid stands in for it, so msid "s" gives "msid:s s".
    if (msid) ssrcLines_.emplace_back(ssrc, "msid:" + *msid + " " + trackId.value_or(*msid));
}

void Description::Media::removeSSRC(uint32_t ssrc) {
    // Both lists must lose the SSRC: generateSdp prints ssrcLines_ without asking whether the
    // number is still in ssrcs_.
    ssrcs_.erase(std::remove(ssrcs_.begin(), ssrcs_.end(), ssrc), ssrcs_.end());
    ssrcLines_.erase(std::remove_if(ssrcLines_.begin(), ssrcLines_.end(),
                                    [&](const auto& l) { return l.first == ssrc; }),
                     ssrcLines_.end());
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
    return std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) != ssrcs_.end();
}

std::vector<uint32_t> Description::Media::getSSRCs() const { return ssrcs_; }

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
    for (const auto& [s, line] : ssrcLines_)
        if (s == ssrc && line.rfind("cname:", 0) == 0) return line.substr(6);
    return std::nullopt;
}

bool Description::Media::hasPayloadType(int payloadType) const {
    return rtpMaps_.count(payloadType) != 0;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    auto it = rtpMaps_.find(payloadType);
    // The pointer refers to the stored entry, so it must not be used after that payload type is
    // removed.
    return it == rtpMaps_.end() ? nullptr : &it->second;
}

void Description::Media::addRtpMap(RtpMap map) {
    // The RTP header has seven bits for the payload type.
    if (map.payloadType < 0 || map.payloadType > 127)
        throw std::invalid_argument("RTP payload type out of range");
    // A map for a known payload type replaces the old one but keeps its place in the m= line,
    // where order expresses preference.
    if (!hasPayloadType(map.payloadType)) order_.push_back(map.payloadType);
    rtpMaps_[map.payloadType] = std::move(map);
}

void Description::Media::removeRtpMap(int payloadType) {
    rtpMaps_.erase(payloadType);
    order_.erase(std::remove(order_.begin(), order_.end(), payloadType), order_.end());
}

Description::Media Description::Media::reciprocate() const {
    // Starts from a full copy so that mid, payload types and the rejected flag match the other
    // side's section. The direction is then mirrored; sendrecv and inactive are their own mirror
    // images.
    Media copy(*this);
    switch (direction_) {
        case Direction::SendOnly:
            copy.direction_ = Direction::RecvOnly;
            break;
        case Direction::RecvOnly:
            copy.direction_ = Direction::SendOnly;
            break;
        default:
            break;
    }
    // SSRCs, unrecognised attributes and the bandwidth limit describe the side that wrote them and
    // are not echoed. A bitrate of -1 means that no b=AS line is printed.
    copy.ssrcs_.clear();
    copy.ssrcLines_.clear();
    copy.attributes_.clear();
    copy.bitrate_ = -1;
    return copy;
}

void Description::Media::parseSdpLine(std::string_view line) {
    if (line.substr(0, 5) == "b=AS:") {
        int v = 0;
        if (ParseInt(line.substr(5), v, 1 << 30)) bitrate_ = v;
        return;
    }
    // Other line kinds are dropped, c= among them; generateSdp writes its own.
    if (line.substr(0, 2) != "a=") return;
    const std::string_view attr = line.substr(2);
    const auto [key, value] = SplitAttribute(attr);
    // Direction attributes have no value, so the whole attribute is compared and not just its key.
    if (auto dir = ParseDirection(attr)) {
        direction_ = *dir;
    } else if (key == "mid") {
        // An unusable mid is ignored, which leaves the section with the index that
        // Description::parse gave it.
        if (IsTokenText(value, 64)) mid_ = std::string(value);
    } else if (key == "rtcp-mux") {
        rtcpMux_ = true;
    } else if (key == "rtpmap" || key == "fmtp" || key == "rtcp-fb") {
        const size_t space = value.find(' ');
        if (space == std::string_view::npos) return;
        int pt = 0;
        // A wildcard such as "rtcp-fb:* nack" is not a number and is dropped here.
        if (!ParseInt(value.substr(0, space), pt, 127)) return;
        auto it = rtpMaps_.find(pt);
        if (it == rtpMaps_.end()) return;  // not in the m= line
        std::string_view rest = value.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (key == "fmtp") {
            if (!rest.empty()) it->second.fmtps.emplace_back(rest);
        } else if (key == "rtcp-fb") {
            if (!rest.empty()) it->second.rtcpFbs.emplace_back(rest);
        } else {
            // For "opus/48000/2" the format becomes "opus", the clock rate 48000 and encParams
            // "2".
            const auto words = Words(rest);
            if (words.empty()) return;
            std::string_view enc = words[0];
            const size_t s1 = enc.find('/');
            RtpMap& map = it->second;
            map.format = std::string(enc.substr(0, s1));
            // Clears what an earlier rtpmap line for this payload type set. The fmtp and rtcp-fb
            // entries stay, since they may come before the rtpmap line.
            map.clockRate = 0;
            map.encParams.clear();
            if (s1 != std::string_view::npos) {
                std::string_view tail = enc.substr(s1 + 1);
                const size_t s2 = tail.find('/');
                int clock = 0;
                if (ParseInt(tail.substr(0, s2), clock, 10000000)) map.clockRate = clock;
                if (s2 != std::string_view::npos) map.encParams = std::string(tail.substr(s2 + 1));
            }
        }
    } else if (key == "ssrc") {
        const size_t space = value.find(' ');
        uint32_t ssrc = 0;
        if (!ParseU32(value.substr(0, space), ssrc)) return;
        // An SSRC usually has several lines (cname, msid): its number is stored once and the text
        // of each line separately.
        if (!hasSSRC(ssrc)) ssrcs_.push_back(ssrc);
        if (space != std::string_view::npos)
            ssrcLines_.emplace_back(ssrc, std::string(value.substr(space + 1)));
    } else if (key == "extmap" || key == "ssrc-group" || key == "msid" || key == "rtcp-rsize" ||
               key == "rtcp") {
        // Features this layer does not implement; answering them would promise them.
    } else {
        // Unrecognised attributes are kept word for word and printed at the end of the section.
        attributes_.emplace_back(attr);
    }
}

std::string Description::Media::generateSdp(std::string_view eol) const {
    std::ostringstream out;
    // Port 0 rejects a section. Otherwise 9, the discard port, is a placeholder, as the real ports
    // are in the candidates; the port that was parsed is not kept.
    out << "m=" << type_ << ' ' << (rejected_ ? 0 : 9) << ' ' << protocol_;
    if (isRtp()) {
        for (int pt : order_) out << ' ' << pt;
    } else {
        for (const auto& f : otherFormats_) out << ' ' << f;
    }
    out << eol << "c=IN IP4 0.0.0.0" << eol;
    if (bitrate_ >= 0) out << "b=AS:" << bitrate_ << eol;
    out << "a=mid:" << mid_ << eol;
    if (const char* dir = DirectionText(direction_)) out << "a=" << dir << eol;
    if (isRtp()) {
        if (rtcpMux_) out << "a=rtcp-mux" << eol;
        for (int pt : order_) {
            // at() throws if order_ names a payload type that rtpMaps_ lacks, so code that changes
            // one must change the other.
            const RtpMap& map = rtpMaps_.at(pt);
            // A payload type that was in the m= line but had no rtpmap line has an empty format
            // and gets no rtpmap line here either.
            if (!map.format.empty()) {
                out << "a=rtpmap:" << pt << ' ' << map.format << '/' << map.clockRate;
                if (!map.encParams.empty()) out << '/' << map.encParams;
                out << eol;
            }
            for (const auto& fb : map.rtcpFbs) out << "a=rtcp-fb:" << pt << ' ' << fb << eol;
            for (const auto& fmtp : map.fmtps) out << "a=fmtp:" << pt << ' ' << fmtp << eol;
        }
    }
    for (const auto& [ssrc, line] : ssrcLines_) out << "a=ssrc:" << ssrc << ' ' << line << eol;
    for (uint32_t ssrc : ssrcs_) {
        // An SSRC without attribute lines is written bare; otherwise it would be lost when the
        // text is parsed again.
        const bool named = std::any_of(ssrcLines_.begin(), ssrcLines_.end(),
                                       [&](const auto& l) { return l.first == ssrc; });
        if (!named) out << "a=ssrc:" << ssrc << eol;
    }
    for (const auto& attr : attributes_) out << "a=" << attr << eol;
    return out.str();
}

Description::Audio::Audio(std::string mid, Direction dir) : Media("audio", std::move(mid), dir) {}

void Description::Audio::addAudioCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    map.clockRate = 48000;
    // Together with the clock rate this prints as "opus/48000/2", the form in which Opus is
    // registered for RTP.
    if (map.format == "opus") map.encParams = "2";
    if (profile && !profile->empty()) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
    addAudioCodec(payloadType, "opus", std::move(profile));
}

Description::Video::Video(std::string mid, Direction dir) : Media("video", std::move(mid), dir) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    // RTP video formats such as H264 use a 90 kHz clock.
    map.clockRate = 90000;
    // What the RTCP handlers answer: NACK retransmission, PLI keyframe requests, REMB.
    map.rtcpFbs = {"nack", "nack pli", "goog-remb"};
    if (profile && !profile->empty()) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
    addVideoCodec(payloadType, "H264", std::move(profile));
}

// ---- Description ----------------------------------------------------------------------------

Description::Description(const std::string& sdp, Type type, Role role) : type_(type), role_(role) {
    parse(sdp);
    // The text has no usable o= line, so an id is made. The mask keeps 47 bits, at most 15 digits,
    // which is within the 32 characters parse accepts when the text is read back.
    if (sessionId_.empty()) {
        std::random_device rd;
        sessionId_ = std::to_string(((uint64_t(rd()) << 20) ^ rd()) & 0x7fffffffffffULL);
    }
}

Description::Description(const std::string& sdp, std::string typeString)
    : Description(sdp, StringToType(typeString)) {}

void Description::hintType(Type type) {
    // A type that is already known is not overridden.
    if (type_ == Type::Unspec) type_ = type;
}

void Description::setIceAttribute(std::string ufrag, std::string pwd) {
    iceUfrag_ = std::move(ufrag);
    icePwd_ = std::move(pwd);
}

void Description::setFingerprint(std::string fingerprint) {
    auto normalized = NormalizeFingerprint(fingerprint);
    // Thrown before the assignment, so a bad text leaves the former fingerprint in place.
    if (!normalized) throw std::invalid_argument("Invalid DTLS fingerprint");
    fingerprint_ = std::move(*normalized);
}

void Description::addCandidate(Candidate candidate) {
    // A candidate without a mid gets the mid of the section under which generateSdp prints the
    // candidates.
    candidate.hintMid(bundleMid());
    candidates_.push_back(std::move(candidate));
}

Description::Media* Description::media(int index) {
    if (index < 0 || index >= mediaCount()) throw std::out_of_range("Media index out of range");
    // The description keeps ownership, so the pointer must not outlive it.
    return &media_[static_cast<size_t>(index)];
}

const Description::Media* Description::media(int index) const {
    if (index < 0 || index >= mediaCount()) throw std::out_of_range("Media index out of range");
    return &media_[static_cast<size_t>(index)];
}

void Description::addMedia(Media media) { media_.push_back(std::move(media)); }

std::string Description::bundleMid() const {
    for (const auto& m : media_)
        if (!m.isRejected()) return m.mid();
    // When every section is rejected the first one is named. With no sections at all the answer is
    // "0", the mid parse gives to a first section that has no mid line.
    return media_.empty() ? std::string("0") : media_.front().mid();
}

std::string Description::TypeToString(Type type) {
    switch (type) {
        case Type::Offer:
            return "offer";
        case Type::Answer:
            return "answer";
        case Type::Pranswer:
            return "pranswer";
        case Type::Rollback:
            return "rollback";
        default:
            return "unspec";
    }
}

Description::Type Description::StringToType(std::string_view type) {
    if (type == "offer") return Type::Offer;
    if (type == "answer") return Type::Answer;
    if (type == "pranswer") return Type::Pranswer;
    if (type == "rollback") return Type::Rollback;
    return Type::Unspec;
}

void Description::parse(const std::string& sdp) {
    if (sdp.size() > kMaxSdpSize) throw std::invalid_argument("SDP too large");
    std::vector<std::string> pendingCandidates;  // candidate lines with their mids
    std::vector<std::string> pendingMids;
    // The section opened by the latest m= line; null while the session part is being read.
    Media* current = nullptr;
    bool anyLine = false;

    size_t pos = 0;
    // The <= lets a last line without a newline through. After a final newline it yields one empty
    // line, which the length check below skips.
    while (pos <= sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string_view line(sdp.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=') continue;
        anyLine = true;
        // Control characters would change the line structure when the text is printed again.
        if (std::any_of(line.begin(), line.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }))
            throw std::invalid_argument("Control character in SDP");

        if (line.substr(0, 2) == "m=") {
            if (media_.size() >= kMaxMediaSections)
                throw std::invalid_argument("Too many media sections in SDP");
            const auto words = Words(line.substr(2));
            if (words.size() < 3) throw std::invalid_argument("Invalid m= line in SDP");
            int port = 0;
            // Drops a port count, so "9/2" is read as 9.
            if (!ParseInt(words[1].substr(0, words[1].find('/')), port, 65535))
                throw std::invalid_argument("Invalid port in m= line");
            // Defaults until attribute lines say otherwise: the section's index as its mid, and
            // sendrecv, which SDP assumes when no direction is given.
            Media m(std::string(words[0]), std::to_string(media_.size()), Direction::SendRecv);
            m.protocol_ = std::string(words[2]);
            m.rejected_ = port == 0;
            m.rtcpMux_ = false;
            for (size_t i = 3; i < words.size(); ++i) {
                int pt = 0;
                if (m.isRtp()) {
                    // A repeated payload type is skipped, as it would otherwise stand twice in
                    // order_ and be printed twice.
                    if (ParseInt(words[i], pt, 127) && !m.hasPayloadType(pt)) {
                        Media::RtpMap map;
                        map.payloadType = pt;
                        m.order_.push_back(pt);
                        m.rtpMaps_[pt] = map;
                    }
                } else {
                    m.otherFormats_.emplace_back(words[i]);
                }
            }
            media_.push_back(std::move(m));
            // Must point at the stored section: m has been moved from and ends with this block.
            current = &media_.back();
            continue;
        }

        if (line.substr(0, 2) == "o=" && !current) {
            const auto words = Words(line.substr(2));
            // The second word of the o= line is the session id, as in "- 4711 2 IN IP4 ...".
            if (words.size() >= 2 && IsTokenText(words[1], 32)) sessionId_ = std::string(words[1]);
            continue;
        }
        if (line.substr(0, 2) != "a=") {
            if (current) current->parseSdpLine(line);
            continue;
        }

        const std::string_view attr = line.substr(2);
        const auto [key, value] = SplitAttribute(attr);
        if (key == "ice-ufrag") {
            // The first usable value wins, whether it stands at session level or in a section;
            // later ones are ignored because bundled sections share one transport.
            if (!iceUfrag_ && IsTokenText(value, 256)) iceUfrag_ = std::string(value);
        } else if (key == "ice-pwd") {
            if (!icePwd_ && IsTokenText(value, 256)) icePwd_ = std::string(value);
        } else if (key == "fingerprint") {
            // A fingerprint that cannot be read leaves the field empty, so a later line with a
            // supported algorithm is still taken.
            if (!fingerprint_) fingerprint_ = NormalizeFingerprint(value);
        } else if (key == "setup") {
            // Here the last line wins, and an unfamiliar value leaves the role as it was.
            if (value == "active")
                role_ = Role::Active;
            else if (value == "passive")
                role_ = Role::Passive;
            else if (value == "actpass")
                role_ = Role::ActPass;
        } else if (key == "candidate") {
            pendingCandidates.emplace_back(attr);
            // Stores the section's index behind a marker byte, so section 2 becomes "\x01"
            // followed by "2". An empty entry means that the candidate came before the first m=
            // line.
            pendingMids.push_back(current ? std::string("\x01") + std::to_string(media_.size() - 1)
                                          : std::string());
        } else if (key == "end-of-candidates") {
            ended_ = true;
        } else if (key == "group" || key == "msid-semantic" || key == "ice-options" ||
                   key == "ice-lite" || key == "extmap-allow-mixed") {
            // Bundle and trickle are always on here; the rest is not used.
        } else if (current) {
            current->parseSdpLine(line);
        }
    }
    // An empty text is allowed and gives a description without sections; a text such as "hello"
    // has no line of the form x= and is refused.
    if (!anyLine && !sdp.empty()) throw std::invalid_argument("Not an SDP text");
    // Default mids take part too: if the first section says mid 1 and the second has no mid line,
    // the second is also "1" and the text is refused.
    for (size_t i = 0; i < media_.size(); ++i)
        for (size_t j = i + 1; j < media_.size(); ++j)
            if (media_[i].mid() == media_[j].mid())
                throw std::invalid_argument("Duplicate mid in SDP: " + media_[i].mid());

    // Candidates are read last so that a mid line after the candidates still names them.
    for (size_t i = 0; i < pendingCandidates.size(); ++i) {
        std::string mid;
        // substr(1) takes off the marker byte. The index was written by the loop above, so it is a
        // valid number within media_.
        if (!pendingMids[i].empty()) mid = media_[std::stoul(pendingMids[i].substr(1))].mid();
        try {
            candidates_.emplace_back(pendingCandidates[i], mid.empty() ? bundleMid() : mid);
        } catch (const std::invalid_argument&) {
            // A candidate line that does not parse is left out, as a browser would.
        }
    }
}

std::string Description::generateSdp(std::string_view eol) const {
    std::ostringstream out;
    out << "v=0" << eol << "o=- " << sessionId_ << " 0 IN IP4 127.0.0.1" << eol << "s=-" << eol
        << "t=0 0" << eol;
    std::string bundle;
    for (const auto& m : media_)
        if (!m.isRejected()) bundle += " " + m.mid();
    if (!bundle.empty()) out << "a=group:BUNDLE" << bundle << eol;
    out << "a=msid-semantic:WMS *" << eol;
    for (const auto& m : media_) {
        out << m.generateSdp(eol);
        // A rejected section is still printed to hold its place, since offer and answer match
        // sections by position, but it needs no transport lines.
        if (m.isRejected()) continue;
        if (iceUfrag_) out << "a=ice-ufrag:" << *iceUfrag_ << eol;
        if (icePwd_) out << "a=ice-pwd:" << *icePwd_ << eol;
        out << "a=ice-options:trickle" << eol;
        if (fingerprint_) out << "a=fingerprint:" << *fingerprint_ << eol;
        // Any role other than active or passive is written as "actpass", which leaves the choice
        // to the peer.
        const char* setup = role_ == Role::Active    ? "active"
                            : role_ == Role::Passive ? "passive"
                                                     : "actpass";
        out << "a=setup:" << setup << eol;
        // The bundle has one transport, so its candidates are written once, under the section that
        // bundleMid() names.
        if (m.mid() == bundleMid()) {
            // The conversion to string already includes the "a=" prefix.
            for (const auto& c : candidates_) out << std::string(c) << eol;
            if (ended_) out << "a=end-of-candidates" << eol;
        }
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Description& description) {
    // SDP lines end with CRLF.
    return out << description.generateSdp("\r\n");
}

}  // namespace rtc
