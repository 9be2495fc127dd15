// Every record's text goes through a JSON parser that shares nothing with our writer or
// reader (Python's json module), and the awkward texts must come back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProtoTestUtil.h"
#include "proto/Blob.h"
#include "proto/Conference.h"
#include "proto/Group.h"
#include "proto/Member.h"
#include "proto/Message.h"

namespace independent_parser_test {

// Hex keeps each text on one printable line, even when it holds line feeds or other control bytes.
std::string Hex(std::string_view s) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes above 0x7F from turning negative and indexing before kDigits. 0xC3
    // gives 12 and 3, so "c3".
    for (unsigned char c : s) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Each input line is a dotted path, a tab and the JSON. Only the first tab splits, and a part made
// of digits indexes a list, so groups.0.tag walks value["groups"][0]["tag"]. An uncaught error
// ends python3 with a non-zero status.
constexpr const char* kScript = R"PY(
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    path, text = line.rstrip("\n").split("\t", 1)
    value = json.loads(text)
    for part in path.split("."):
        value = value[int(part)] if part.isdigit() else value[part]
    print(value.encode("utf-8").hex())
)PY";

TEST(IndependentParserTest, TextsComeBackExact) {
    const std::string nasty = ProtoTest::NastyText();
    Proto::Group group(1, -1, nasty, "", -1, "", 0, -1, false);
    Proto::Member member(2, nasty);
    member.groups = {group};
    member.avatar = "/" + nasty;
    Proto::Blob blob;
    blob.data = nasty;
    Proto::Conference conference(3, nasty, "", "", "", 0, Proto::ConferenceType{}, 0, 0, {member},
                                 false, false, false);
    Proto::Message message;
    message.guid = "\"\\/";
    message.text = nasty;
    message.url = "/api/storage/blobs/1";

    struct Line {
        std::string path;
        std::string json;
        std::string expected;
    };
    // A raw line feed in the JSON would break the one-line-per-case format, so the writers have to
    // escape it.
    const std::vector<Line> lines = {
        {"tag", group.Serialize(), nasty},
        {"name", member.Serialize(), nasty},
        {"avatar", member.Serialize(), "/" + nasty},
        {"groups.0.tag", member.Serialize(), nasty},
        {"data", blob.Serialize(), nasty},
        {"tag", conference.Serialize(), nasty},
        {"members.0.groups.0.tag", conference.Serialize(), nasty},
        {"guid", message.Serialize(), "\"\\/"},
        {"text", message.Serialize(), nasty},
        {"url", message.Serialize(), "/api/storage/blobs/1"},
    };

    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("proto_independent_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The enclosing block closes both streams, so the files are flushed before python3 opens
        // them.
        std::ofstream in(dir / "lines.txt", std::ios::binary);
        for (const Line& l : lines) in << l.path << '\t' << l.json << '\n';
        std::ofstream script(dir / "check.py");
        script << kScript;
    }
    const std::string command =
        "/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "lines.txt").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // Reading until fread returns 0 takes the whole output before pclose closes the pipe and
    // yields the exit status.
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    std::filesystem::remove_all(dir);

    // The script prints in input order, so results pair with lines by position; a missing result
    // ends the test.
    std::istringstream results(output);
    for (const Line& l : lines) {
        SCOPED_TRACE(l.path + " of " + l.json);
        std::string hex;
        ASSERT_TRUE(std::getline(results, hex));
        EXPECT_EQ(hex, Hex(l.expected));
    }
}

}  // namespace
