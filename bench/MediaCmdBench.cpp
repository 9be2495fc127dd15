// Media command records on their busiest paths: the device_connect notice written once per
// receiver of every capture device, and the WebRTC offer read / answer written once per peer
// connection (with a browser-sized SDP of about 3 KB). Each figure is printed beside a
// reference measured in the same run with nlohmann::json:
//   writing  vs  building the same object as a json document and dumping it;
//   reading  vs  json::parse alone (our reader runs on top of it, so the ratio is the cost of
//                turning the parsed document into the record).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "proto/CmdDeviceConnect.h"
#include "proto/CmdWebRTC.h"
#include "support/RatioMain.h"

namespace {

using nlohmann::json;

// The text is put together by the lambda on the first call; every later call returns the same
// string by reference, so the padding is not repeated for each benchmark.
const std::string& BrowserSdp() {
    static const std::string sdp = [] {
        std::string s =
            "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125\r\n"
            "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:4ZcD\r\n"
            "a=ice-pwd:2/1muCWoOi3uLifh0NuRHlAk\r\na=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:"
            "1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\na=setup:actpass\r\na=mid:0\r\n"
            "a=sendrecv\r\na=msid:stream track\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
        // Adds H264 blocks of roughly 150 bytes until the text reaches 3,000. The size is checked
        // before a block is added, so the result ends on a whole block and may overshoot by up to
        // one. The payload types simply count up from 96 and need not match the list in the
        // m=video line.
        for (int pt = 96; s.size() < 3000; ++pt) {
            const std::string p = std::to_string(pt);
            s += "a=rtpmap:" + p + " H264/90000\r\na=rtcp-fb:" + p +
                 " goog-remb\r\na=rtcp-fb:" + p + " nack pli\r\na=fmtp:" + p +
                 " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
        }
        return s;
    }();
    return sdp;
}

// One fixed record shared by the writer and its reference. The reference repeats some of these
// values as plain numbers, so a change to the enum arguments or the flag here has to be made there
// too.
Proto::DEVICE_CONNECT::Command Notice() {
    return Proto::DEVICE_CONNECT::Command(
        Proto::DEVICE_CONNECT::ConnectType::Receiver, Proto::DeviceType::Camera, 1000, 1042,
        "front", 1005, 1001, "192.0.2.10", 5060, "Anna Lindqvist", 47187200, Video::ColorSpace{6},
        Video::CodecType{1}, Audio::CodecType{1}, false,
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

void BM_WriteDeviceConnect(benchmark::State& state) {
    // Built before the loop, so the time covers Serialize and not the record's construction.
    const auto notice = Notice();
    for (auto _ : state) benchmark::DoNotOptimize(notice.Serialize());
}

void BM_WriteDeviceConnectRef_JsonBuildDump(benchmark::State& state) {
    const auto n = Notice();
    for (auto _ : state) {
        // Rebuilt in each iteration, since this reference includes the cost of filling the
        // document. The enums and the my flag are literals, not fields of n: color_space 6 repeats
        // ColorSpace{6} from Notice. nlohmann keeps the keys of an object sorted, so dump writes
        // them alphabetically and not in this order.
        json body = {{"connect_type", 2},
                     {"device_type", 1},
                     {"device_id", n.device_id},
                     {"client_id", n.client_id},
                     {"metadata", n.metadata},
                     {"receiver_ssrc", n.receiver_ssrc},
                     {"author_ssrc", n.author_ssrc},
                     {"address", n.address},
                     {"port", n.port},
                     {"name", n.name},
                     {"resolution", static_cast<int32_t>(n.resolution)},
                     {"color_space", 6},
                     {"video_codec", 1},
                     {"audio_codec", 1},
                     {"my", 0},
                     {"secure_key", n.secure_key}};
        // The move hands the body over; a deep copy would charge the reference for work it does
        // not need.
        json frame = {{"device_connect", std::move(body)}};
        benchmark::DoNotOptimize(frame.dump());
    }
}

void BM_ReadWebRTCOffer(benchmark::State& state) {
    // The input is written once, by our own serializer, outside the timing. The reference below
    // builds its frame from the same arguments; the two have to stay equal or the ratio compares
    // different texts.
    const std::string frame = Proto::WEBRTC_OFFER::Command("peer-1", "sales.weekly", "video-send",
                                                           BrowserSdp(), 1000, 1001, 0, 5060)
                                  .Serialize();
    for (auto _ : state) {
        // A new record per iteration means Parse does not start from fields filled by the previous
        // pass. Creating and destroying the record is therefore part of the figure.
        Proto::WEBRTC_OFFER::Command offer;
        benchmark::DoNotOptimize(offer.Parse(frame));
        benchmark::DoNotOptimize(offer);
    }
    // Gives a bytes-per-second rate beside the time: 1,000 iterations over a 3,500-byte frame
    // count as 3,500,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_ReadWebRTCOfferRef_JsonParse(benchmark::State& state) {
    const std::string frame = Proto::WEBRTC_OFFER::Command("peer-1", "sales.weekly", "video-send",
                                                           BrowserSdp(), 1000, 1001, 0, 5060)
                                  .Serialize();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(frame));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_WriteWebRTCAnswer(benchmark::State& state) {
    const Proto::WEBRTC_ANSWER::Command answer("peer-1", "sales.weekly", "video-send", "node-1",
                                               BrowserSdp(), "endpoint-1");
    for (auto _ : state) benchmark::DoNotOptimize(answer.Serialize());
}

void BM_WriteWebRTCAnswerRef_JsonBuildDump(benchmark::State& state) {
    const Proto::WEBRTC_ANSWER::Command a("peer-1", "sales.weekly", "video-send", "node-1",
                                          BrowserSdp(), "endpoint-1");
    for (auto _ : state) {
        json body = {{"peer_id", a.peer_id},
                     {"conference_tag", a.conference_tag},
                     {"scope", a.scope},
                     {"rtc_node_id", a.rtc_node_id},
                     {"endpoint_id", a.endpoint_id},
                     {"sdp", a.sdp}};
        json frame = {{"webrtc_answer", std::move(body)}};
        benchmark::DoNotOptimize(frame.dump());
    }
}

}  // namespace

// No arguments, threads or repetitions are set here, so each reported name is the bare function
// name, the form main uses in its pairs.
BENCHMARK(BM_WriteDeviceConnect);
BENCHMARK(BM_WriteDeviceConnectRef_JsonBuildDump);
BENCHMARK(BM_ReadWebRTCOffer);
BENCHMARK(BM_ReadWebRTCOfferRef_JsonParse);
BENCHMARK(BM_WriteWebRTCAnswer);
BENCHMARK(BM_WriteWebRTCAnswerRef_JsonBuildDump);

int main(int argc, char** argv) {
    // In each pair our benchmark comes first and its json reference second. The names are strings
    // the compiler cannot check, so renaming a function means changing it here as well.
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_WriteDeviceConnect", "BM_WriteDeviceConnectRef_JsonBuildDump"},
         {"BM_ReadWebRTCOffer", "BM_ReadWebRTCOfferRef_JsonParse"},
         {"BM_WriteWebRTCAnswer", "BM_WriteWebRTCAnswerRef_JsonBuildDump"}});
}
