#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/Candidate.h"

namespace rtc {

inline constexpr const char* DEFAULT_OPUS_AUDIO_PROFILE =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
inline constexpr const char* DEFAULT_H264_VIDEO_PROFILE =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

// A session description: transport attributes (ICE credentials, DTLS fingerprint and role,
// candidates) and the media sections. Built from SDP text (total parser: bad text either throws
// std::invalid_argument or leaves out the lines it cannot read) or by the peer connection for
// its answer. Printable as SDP.
class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Role { ActPass, Passive, Active };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

    // One m= section. Audio and Video below only add codec helpers.
    class Media {
    public:
        struct RtpMap {
            int payloadType = 0;
            std::string format;  // "H264", "opus"
            int clockRate = 0;
            std::string encParams;  // "2" for stereo audio
            std::vector<std::string> rtcpFbs;
            std::vector<std::string> fmtps;
        };

        Media(std::string type, std::string mid, Direction dir);
        virtual ~Media() = default;
        Media(const Media&) = default;
        Media& operator=(const Media&) = default;

        std::string type() const { return type_; }
        std::string mid() const { return mid_; }
        void setMid(std::string mid) { mid_ = std::move(mid); }
        std::string protocol() const { return protocol_; }
        Direction direction() const { return direction_; }
        void setDirection(Direction dir) { direction_ = dir; }
        // Port 0 in the m= line without bundle-only.
        bool isRejected() const { return rejected_; }
        void setRejected(bool rejected) { rejected_ = rejected; }
        bool isRtp() const;

        // "a=ssrc:<ssrc> cname:<name>" (and msid lines when given).
        void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        void removeSSRC(uint32_t ssrc);
        bool hasSSRC(uint32_t ssrc) const;
        std::vector<uint32_t> getSSRCs() const;
        std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

        // b=AS in kbit/s; -1 = none.
        void setBitrate(int bitrate) { bitrate_ = bitrate; }
        int bitrate() const { return bitrate_; }

        bool hasPayloadType(int payloadType) const;
        std::vector<int> payloadTypes() const { return order_; }
        const RtpMap* rtpMap(int payloadType) const;
        void addRtpMap(RtpMap map);
        void removeRtpMap(int payloadType);

        void addAttribute(std::string attribute) { attributes_.push_back(std::move(attribute)); }
        const std::vector<std::string>& attributes() const { return attributes_; }
        bool rtcpMux() const { return rtcpMux_; }

        // The section as the other side would answer it: direction mirrored, SSRCs dropped.
        Media reciprocate() const;

        // The m= section, without transport attributes (the description adds those).
        std::string generateSdp(std::string_view eol) const;

    protected:
        friend class Description;
        void parseSdpLine(std::string_view line);

        std::string type_;
        std::string mid_;
        std::string protocol_ = "UDP/TLS/RTP/SAVPF";
        Direction direction_ = Direction::Unknown;
        bool rejected_ = false;
        bool rtcpMux_ = true;
        int bitrate_ = -1;
        std::vector<int> order_;  // payload types in m= line order
        std::map<int, RtpMap> rtpMaps_;
        std::vector<std::string> otherFormats_;                    // formats of non-RTP sections
        std::vector<std::pair<uint32_t, std::string>> ssrcLines_;  // ssrc, "cname:x" etc.
        std::vector<uint32_t> ssrcs_;
        std::vector<std::string> attributes_;
    };

    class Audio : public Media {
    public:
        explicit Audio(std::string mid = "audio", Direction dir = Direction::SendOnly);
        void addAudioCodec(int payloadType, std::string codec,
                           std::optional<std::string> profile = std::nullopt);
        void addOpusCodec(int payloadType,
                          std::optional<std::string> profile = DEFAULT_OPUS_AUDIO_PROFILE);
    };

    class Video : public Media {
    public:
        explicit Video(std::string mid = "video", Direction dir = Direction::SendOnly);
        void addVideoCodec(int payloadType, std::string codec,
                           std::optional<std::string> profile = std::nullopt);
        void addH264Codec(int payloadType,
                          std::optional<std::string> profile = DEFAULT_H264_VIDEO_PROFILE);
    };

    explicit Description(const std::string& sdp, Type type = Type::Unspec,
                         Role role = Role::ActPass);
    Description(const std::string& sdp, std::string typeString);

    Type type() const { return type_; }
    std::string typeString() const { return TypeToString(type_); }
    void hintType(Type type);
    Role role() const { return role_; }
    void setRole(Role role) { role_ = role; }

    std::optional<std::string> iceUfrag() const { return iceUfrag_; }
    std::optional<std::string> icePwd() const { return icePwd_; }
    void setIceAttribute(std::string ufrag, std::string pwd);
    // "sha-256 AB:CD:..." (algorithm lower case, hex upper case).
    std::optional<std::string> fingerprint() const { return fingerprint_; }
    void setFingerprint(std::string fingerprint);

    std::vector<Candidate> candidates() const { return candidates_; }
    void addCandidate(Candidate candidate);
    void endCandidates() { ended_ = true; }
    bool ended() const { return ended_; }

    int mediaCount() const { return static_cast<int>(media_.size()); }
    Media* media(int index);
    const Media* media(int index) const;
    void addMedia(Media media);
    // The mid that carries the bundled transport (the first section not rejected).
    std::string bundleMid() const;

    std::string generateSdp(std::string_view eol = "\r\n") const;
    operator std::string() const { return generateSdp("\r\n"); }

    static std::string TypeToString(Type type);
    static Type StringToType(std::string_view type);

private:
    void parse(const std::string& sdp);

    Type type_ = Type::Unspec;
    Role role_ = Role::ActPass;
    std::string sessionId_;
    std::optional<std::string> iceUfrag_;
    std::optional<std::string> icePwd_;
    std::optional<std::string> fingerprint_;
    std::vector<Candidate> candidates_;
    bool ended_ = false;
    std::vector<Media> media_;
};

std::ostream& operator<<(std::ostream& out, const Description& description);

}  // namespace rtc
