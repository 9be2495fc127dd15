/*
 * Checks which members the server information record writes, and that it cannot be read back. A
 * record built from six texts leaves out the crypt flag, ports and counters, while the
 * sixteen-argument form supplies them. Some members are dropped when empty or zero, but company,
 * server_version and system appear even when empty. Parse returns false for each body tried,
 * changes nothing and logs nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/ServerInfo.h"
#include "support/LogCapture.h"

namespace server_info_test {

using API::SERVER_INFO::Command;

TEST(ServerInfoTest, Writer) {
    struct Case {
        std::string name;
        Command info;
        std::string expected;
    };
    // Not given and zero are different things for the crypt flag and the webrtc counters: the
    // public rows omit them, the zeros row writes each as 0. The two ports and translators_count
    // are left out at 0. The widest row uses 65535 and 4294967295, the top of unsigned 16 and 32
    // bits, which would print as negative numbers if they passed through a signed type of the same
    // width.
    const Case kCases[] = {
        {"default", Command(), R"({"company":"","server_version":"","system":""})"},
        {"public", Command("ACME", "sid", "h:443", "a@b", "1.2", "Linux"),
         R"({"company":"ACME","server_id":"sid","address":"h:443","admin_email":"a@b",)"
         R"("server_version":"1.2","system":"Linux"})"},
        {"public, no id or e-mail", Command("ACME", "", "h:443", "", "1.2", "Linux"),
         R"({"company":"ACME","address":"h:443","server_version":"1.2","system":"Linux"})"},
        {"full",
         Command("A\"C", "sid", "h", "a@b", true, 443, 40000, 4, 10, 2, 8, 3, 7, 1, "1.2", "Linux"),
         R"({"company":"A\"C","server_id":"sid","address":"h","admin_email":"a@b",)"
         R"("enabled_crypt":1,"command_port":443,"first_av_port":40000,"translators_count":4,)"
         R"("active_webrtc_peers":10,"active_webrtc_publishers":2,)"
         R"("active_webrtc_subscribers":8,"active_webrtc_audio_peers":3,)"
         R"("active_webrtc_video_peers":7,"active_webrtc_conferences":1,)"
         R"("server_version":"1.2","system":"Linux"})"},
        {"full, zeros", Command("", "", "", "", false, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", ""),
         R"({"company":"","enabled_crypt":0,"active_webrtc_peers":0,)"
         R"("active_webrtc_publishers":0,"active_webrtc_subscribers":0,)"
         R"("active_webrtc_audio_peers":0,"active_webrtc_video_peers":0,)"
         R"("active_webrtc_conferences":0,"server_version":"","system":""})"},
        {"full, widest counters",
         Command("", "", "", "", true, 65535, 65535, 65535, 4294967295u, 4294967295u, 4294967295u,
                 4294967295u, 4294967295u, 4294967295u, "", ""),
         R"({"company":"","enabled_crypt":1,"command_port":65535,"first_av_port":65535,)"
         R"("translators_count":65535,"active_webrtc_peers":4294967295,)"
         R"("active_webrtc_publishers":4294967295,"active_webrtc_subscribers":4294967295,)"
         R"("active_webrtc_audio_peers":4294967295,"active_webrtc_video_peers":4294967295,)"
         R"("active_webrtc_conferences":4294967295,"server_version":"","system":""})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.info.Serialize(), c.expected);
    }
    // Any value of the tri-state but 0 and "not given" reads as on.
    Command info;
    // Members are left out one by one: the flag now appears, written as 1 rather than 7, while the
    // counters, still not given, stay away.
    info.enabled_crypt = 7;
    EXPECT_EQ(info.Serialize(),
              R"({"company":"","enabled_crypt":1,"server_version":"","system":""})");
}

TEST(ServerInfoTest, ParseReadsNothing) {
    const Command full("A", "s", "h", "e", true, 1, 2, 3, 4, 5, 6, 7, 8, 9, "v", "L");
    mvtest::LogCapture log;
    // The first body is the record's own output, so even well-formed text with the right keys is
    // turned down.
    for (const std::string& body : {full.Serialize(), std::string("{}"), std::string("x")}) {
        Command info;
        EXPECT_FALSE(info.Parse(body));
        EXPECT_EQ(info, Command());
    }
    // The capture spans all three bodies. Even "x", which is not JSON, leaves no parse error line,
    // unlike the malformed bodies given to the group, user and result records.
    EXPECT_EQ(log.Lines().size(), 0u);
}

}  // namespace server_info_test
