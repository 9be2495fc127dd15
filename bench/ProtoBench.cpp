// Client-protocol hot paths: recognising the command of every text frame, and writing and
// reading the value records (a contact list of 10,000 members, a conference of 500 members).
// Each figure is printed beside a reference measured in the same run with nlohmann::json:
//   recognition  vs  a full json::parse of the frame and a look at its first key;
//   writing      vs  json::dump of the same content already built as a json document, and
//                    vs  building that document from the records and dumping it;
//   reading      vs  json::parse alone (our readers run on top of it, so the ratio is the
//                    cost of turning the parsed document into records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Conference.h"
#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Member.h"

namespace {

using nlohmann::json;

// --- Inputs, built once.

const std::vector<std::string>& Frames() {
    // Each frame is an object with a single key, the command name, which is what lets the json
    // reference take the first key as the answer. The raw literals keep \r\n as backslash escapes,
    // as JSON text needs; real line breaks inside a string would not parse.
    static const std::vector<std::string> frames = {
        R"({"ping":{}})",
        R"({"set_max_bitrate":{"bitrate":2048}})",
        R"({"webrtc_ice_candidate":{"device_id":3,"candidate":"candidate:842163049 1 udp 1677729535 192.0.2.10 49152 typ srflx raddr 10.0.0.5 rport 49152 generation 0 ufrag 4ZcD network-cost 999","sdp_mid":"0","sdp_mline_index":0}})",
        R"({"delivery_messages":[{"guid":"5b0e7c8e-2a41-4f0b-9d35-0c6a7e2f9b11","dt":1767603600,"type":1,"author_id":12,"sender_id":12,"subscriber_id":40,"status":1,"text":"See you at the weekly sales call, the slides are in the shared folder."}]})",
        R"({"connect_request":{"login":"anna","password":"correct horse","client_version":"3.0.260806","os":"Linux","device_name":"laptop"}})",
        R"({"device_params":{"device_id":1,"type":2,"resolution":47187200,"fps":30,"bitrate":1500}})",
        R"({"microphone_active":{"device_id":2,"active":1}})",
        R"({"load_messages":{"conference_tag":"sales.weekly","count":50,"dt":1767603600}})",
        R"({"renderer_connect":{"device_id":7,"ssrc":305419896}})",
        R"({"client_diag_hello":{"build":"web-3.0"}})",
        R"({"Want_Speak":{"conference_tag":"sales.weekly"}})",
        R"({"webrtc_offer":{"sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"}})",
    };
    return frames;
}

// Everything is derived from i, so each run measures the same content. For i = 10: id 1010,
// Offline because 10 % 3 is 1, number "10010", group id 4 with tag "dept3", and last_seen 10 above
// its base.
Proto::Member ContactMember(int64_t i) {
    Proto::Member m(1000 + i, i % 3 == 0 ? Proto::MemberState::Online : Proto::MemberState::Offline,
                    "user" + std::to_string(i), "User Number " + std::to_string(i),
                    std::to_string(10000 + i),
                    {Proto::Group(1 + i % 7, 0, "dept" + std::to_string(i % 7),
                                  "Department " + std::to_string(i % 7), -1, "", 5, 1, false)});
    m.last_seen = 1767603600 + i;
    m.email = "user" + std::to_string(i) + "@example.org";
    m.position = "Engineer";
    // Sixty-four copies of one letter from 'a' to 'f', chosen by i % 6; i = 10 gives 'e'.
    m.avatar_hash = std::string(64, 'a' + static_cast<char>(i % 6));
    return m;
}

// Ids run on from 1000 as for the contacts, but these records are lighter: no last_seen, email,
// position or avatar hash is set. The flags vary with i: the first is true for even i, the third
// for i = 0 alone.
Proto::Member ConferenceMember(int64_t i) {
    return Proto::Member(1000 + i, Proto::MemberType::User, Proto::MemberState::InConference,
                         "user" + std::to_string(i), "User Number " + std::to_string(i), "", {}, "",
                         "", 2048, static_cast<uint32_t>(i), i % 2 == 0, true, i == 0, 1040, false);
}

// Filled on the first call and kept for the whole run, so the writers, the references and the
// input of the reading benchmarks all work from the same 10,000 records.
const std::vector<Proto::Member>& Contacts() {
    static const std::vector<Proto::Member> members = [] {
        std::vector<Proto::Member> v;
        for (int64_t i = 0; i < 10000; ++i) v.push_back(ContactMember(i));
        return v;
    }();
    return members;
}

// Built once, like the contact list. The lambda works on a modifiable object, which lets a field
// be set after construction while callers still see a const one.
const Proto::Conference& BigConference() {
    static const Proto::Conference conference = [] {
        std::vector<Proto::Member> members;
        for (int64_t i = 0; i < 500; ++i) members.push_back(ConferenceMember(i));
        Proto::Conference c(7, "sales.weekly", "Weekly sales", "All hands", "Team lead", 12,
                            Proto::ConferenceType::Symmetric, 16, 0, members, true, false, false);
        // Has to follow the loop bound above: ConferenceJson copies this number and does not count
        // the members.
        c.participants_count = 500;
        return c;
    }();
    return conference;
}

// The same content as nlohmann documents (what a library-built writer would hold).
json GroupJson(const Proto::Group& g) {
    // Only id is unconditional; the other fields are left out at their default value. For
    // parent_id and level the default is -1, so a 0 there is written, while for grants 0 itself
    // means absent.
    json j = {{"id", g.id}};
    if (g.parent_id != -1) j["parent_id"] = g.parent_id;
    if (!g.tag.empty()) j["tag"] = g.tag;
    if (!g.name.empty()) j["name"] = g.name;
    if (g.grants != 0) j["grants"] = g.grants;
    if (g.level != -1) j["level"] = g.level;
    return j;
}

// Id and type are present for each member and the rest only when set, which keeps the document to
// the fields a record really uses. Flags are written as the number 1 when true and omitted when
// false, so neither true nor false appears as a JSON literal.
json MemberJson(const Proto::Member& m) {
    json j = {{"id", m.id}, {"type", static_cast<int32_t>(m.type)}};
    if (m.state != Proto::MemberState::Undefined) j["state"] = static_cast<int32_t>(m.state);
    if (m.last_seen > 0) j["last_seen"] = m.last_seen;
    // The list holds pointers, so no string is copied until it goes into the document. The first
    // entry names std::pair to give the list its element type; the others are converted to it.
    for (const auto& [key, value] : {std::pair{"login", &m.login},
                                     {"name", &m.name},
                                     {"number", &m.number},
                                     {"position", &m.position},
                                     {"email", &m.email},
                                     {"avatar_hash", &m.avatar_hash}})
        if (!value->empty()) j[key] = *value;
    if (!m.groups.empty()) {
        json groups = json::array();
        for (const auto& g : m.groups) groups.push_back(GroupJson(g));
        j["groups"] = std::move(groups);
    }
    if (m.max_input_bitrate) j["max_input_bitrate"] = m.max_input_bitrate;
    if (m.order) j["order"] = m.order;
    if (m.has_camera) j["has_camera"] = 1;
    if (m.has_microphone) j["has_microphone"] = 1;
    if (m.has_demonstration) j["has_demonstration"] = 1;
    if (m.grants) j["grants"] = m.grants;
    return j;
}

// Builds the whole document on each call. JsonDump calls it once before its loop and times only
// the dump, while JsonBuildDump calls it in every iteration and so pays for the build too.
json ContactListJson() {
    json list = json::array();
    for (const auto& m : Contacts()) list.push_back(MemberJson(m));
    // A one-entry list whose entry is a string and a value becomes an object, not an array, in
    // nlohmann's brace rules.
    return json{{"contact_list", std::move(list)}};
}

json ConferenceJson() {
    const Proto::Conference& c = BigConference();
    json members = json::array();
    for (const auto& m : c.members) members.push_back(MemberJson(m));
    // Unlike the member documents, every field goes in, even an empty or zero one. connect_members
    // is a literal, so it does not follow a change of the flags in BigConference. There is no
    // command name around the object.
    return json{{"id", c.id},
                {"tag", c.tag},
                {"name", c.name},
                {"descr", c.descr},
                {"avatar", c.avatar},
                {"founder", c.founder},
                {"founder_id", c.founder_id},
                {"type", static_cast<int32_t>(c.type)},
                {"grants", c.grants},
                {"participants_count", c.participants_count},
                {"connect_members", 1},
                {"members", std::move(members)}};
}

// The writer is given out to fill, and the text is a complete frame only after EndListFrame, so
// out is returned last. Besides being timed itself, this supplies the input for the contact list
// readers.
std::string ContactListFrame() {
    std::string out;
    Proto::JsonWriter w(out);
    w.BeginListFrame(Proto::CONTACT_LIST::NAME);
    for (const auto& m : Contacts()) w.Element(m);
    w.EndListFrame();
    return out;
}

// --- Recognition.

void BM_Recognise(benchmark::State& state) {
    // Fetched before the loop, which keeps the first-call construction out of the timing.
    const auto& frames = Frames();
    for (auto _ : state) {
        for (const auto& f : frames) benchmark::DoNotOptimize(Proto::GetCommandType(f));
    }
    // One iteration covers the whole set, so the item count is multiplied by its size and the
    // printed rate is in frames. The time per iteration still stands for all of them.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

void BM_RecogniseRef_JsonParse(benchmark::State& state) {
    const auto& frames = Frames();
    for (auto _ : state) {
        for (const auto& f : frames) {
            // The last argument turns exceptions off: malformed text gives a discarded value, for
            // which is_object is false, and the key stays empty.
            const json doc = json::parse(f, nullptr, false);
            std::string_view key;
            // The view points into doc, so it has to be used before doc is destroyed at the end of
            // this pass.
            if (doc.is_object() && !doc.empty()) key = doc.begin().key();
            benchmark::DoNotOptimize(key);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

// --- Writing.

void BM_WriteContactList(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        // A new string each time, so its allocation and growth count towards the figure.
        std::string frame = ContactListFrame();
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    // A plain counter, neither summed nor averaged: the size of the last frame, which is the same
    // in every iteration.
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WriteContactListRef_JsonDump(benchmark::State& state) {
    const json doc = ContactListJson();
    for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}

void BM_WriteContactListRef_JsonBuildDump(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ContactListJson().dump());
}

void BM_WriteConference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(BigConference().Serialize());
}

void BM_WriteConferenceRef_JsonDump(benchmark::State& state) {
    const json doc = ConferenceJson();
    for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}

void BM_WriteConferenceRef_JsonBuildDump(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ConferenceJson().dump());
}

// --- Reading (parse included: a reader always starts from the frame text).

void BM_ReadContactList(benchmark::State& state) {
    const std::string frame = ContactListFrame();
    for (auto _ : state) {
        // Parsing stays inside the loop on purpose; the reference times only this step, so the
        // difference between the two is the work of making records.
        const json doc = json::parse(frame);
        // Starts empty in each pass, so the figure includes allocating the members and freeing
        // them again.
        std::vector<Proto::Member> members;
        Proto::ReadRecords(Proto::ToObject(doc), Proto::CONTACT_LIST::NAME, members, true);
        benchmark::DoNotOptimize(members);
    }
}

void BM_ReadContactListRef_JsonParse(benchmark::State& state) {
    const std::string frame = ContactListFrame();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(frame));
}

void BM_ReadConference(benchmark::State& state) {
    const std::string text = BigConference().Serialize();
    for (auto _ : state) {
        const json doc = json::parse(text);
        Proto::Conference c;
        // The conference is read from the top-level object itself, while the contact list above is
        // looked up under its command name.
        c.Parse(Proto::ToObject(doc));
        benchmark::DoNotOptimize(c);
    }
}

void BM_ReadConferenceRef_JsonParse(benchmark::State& state) {
    const std::string text = BigConference().Serialize();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}

// The units below change only how the console table shows the times. The summary works from the
// accumulated seconds and is not affected by them.
BENCHMARK(BM_Recognise);
BENCHMARK(BM_RecogniseRef_JsonParse);
BENCHMARK(BM_WriteContactList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteContactListRef_JsonDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteContactListRef_JsonBuildDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteConference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteConferenceRef_JsonDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteConferenceRef_JsonBuildDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadContactList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadContactListRef_JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadConferenceRef_JsonParse)->Unit(benchmark::kMicrosecond);

// Collects the real time per iteration (ns) of every run, then prints the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // The base class is called first so that the usual console table still appears; the figures
    // are then kept for the summary.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Leaves out aggregates such as mean and median, which come with repetitions, and
            // keeps the division below away from zero.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            // The accumulated time is in seconds for all iterations together: 0.5 s over 1,000
            // iterations is stored as 500,000 ns. A repeated name overwrites the earlier entry, so
            // with repetitions the last run counts.
            nanos_[r.benchmark_name()] = r.real_accumulated_time * 1e9 / r.iterations;
        }
    }
    // Returns 0 for a benchmark that has no figure, for example one excluded by a filter. The
    // summary takes 0 as a sign to leave that part out.
    double Nanos(const std::string& name) const {
        const auto it = nanos_.find(name);
        return it == nanos_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> nanos_;
};

void PrintSummary(const SummaryReporter& r) {
    // Recognise times are per pass over all frames, so both are divided by the number of frames to
    // get ns per frame.
    const double frames = static_cast<double>(Frames().size());
    const double ours = r.Nanos("BM_Recognise") / frames;
    const double ref = r.Nanos("BM_RecogniseRef_JsonParse") / frames;
    std::printf("\nSummary (same run)\n");
    // Both figures are needed, as each is used as a divisor.
    if (ours > 0 && ref > 0) {
        // 1e3 divided by ns gives millions per second: 50 ns is 20.0 M frames/s. Against a
        // reference of 2,000 ns, or 0.50 M frames/s, that prints as 40x faster.
        std::printf(
            "  recognition: %.1f ns/frame = %.1f M frames/s; json::parse %.1f ns/frame "
            "= %.2f M frames/s; %.0fx faster\n",
            ours, 1e3 / ours, ref, 1e3 / ref, ref / ours);
    }
    // Prints one line from the names of our benchmark, its reference and, if not empty, the
    // build-and-dump reference. The parameter ours is a name and hides the recognition time of the
    // same name outside.
    const auto row = [&](const char* what, const std::string& ours, const std::string& dump,
                         const std::string& build) {
        const double o = r.Nanos(ours), d = r.Nanos(dump), b = build.empty() ? 0 : r.Nanos(build);
        if (o <= 0 || d <= 0) return;
        // Converts ns to microseconds and divides reference by ours. If ours takes 4 ms and the
        // dump 6 ms, the line shows 4000.0 us, 6000.0 us and ratio 1.50. For reading, 8 ms against
        // a bare parse of 6 ms gives 0.75: parsing is three quarters of the time.
        std::printf("  %-34s %9.1f us; reference %9.1f us (ratio %.2f)", what, o / 1e3, d / 1e3,
                    d / o);
        // Left out when there is no such reference or it did not run; the line is still finished
        // by the newline below.
        if (b > 0) std::printf("; build+dump %9.1f us (ratio %.2f)", b / 1e3, b / o);
        std::printf("\n");
    };
    row("write contact_list, 10,000 members", "BM_WriteContactList",
        "BM_WriteContactListRef_JsonDump", "BM_WriteContactListRef_JsonBuildDump");
    row("write conference, 500 members", "BM_WriteConference", "BM_WriteConferenceRef_JsonDump",
        "BM_WriteConferenceRef_JsonBuildDump");
    // Reading has a single reference, so the last name is empty.
    row("read contact_list, 10,000 members", "BM_ReadContactList",
        "BM_ReadContactListRef_JsonParse", "");
    row("read conference, 500 members", "BM_ReadConference", "BM_ReadConferenceRef_JsonParse", "");
    std::printf(
        "  (write ratio: reference time / ours, above 1 means ours is faster; read "
        "reference is json::parse alone, so its ratio below 1 is the share of parsing)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the flags the library knows out of argv, so what is left for the next check is unknown
    // to it and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    // Passing the reporter replaces the library's default one and fills its map, so the summary
    // can be printed only after this call.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
