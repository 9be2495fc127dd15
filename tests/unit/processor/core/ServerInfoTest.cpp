/*
 * Checks the JSON that GetServerInfo gives in its full and public forms, and the addresses told by
 * GetPkiPage and GetServerAddress. A test writes its INI file first, then starts a core that reads
 * it, then parses what the core returns. Company, server id and admin address come from rows of
 * the enterprise table instead, so StartWith starts a core twice: once to have a database, and
 * again to read the replaced rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "processor/root/Processor.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"

namespace {

using Json = nlohmann::json;
using mvtest::Sql;

class ServerInfoTest : public mvtest::CoreFixture {
protected:
    ServerInfoTest() : CoreFixture({.fail2ban = false}) {}
    // A core whose enterprise rows hold the given identity.
    std::unique_ptr<Processor::Processor> StartWith(const std::string& company,
                                                    const std::string& serverId) {
        // reset() destroys this first core at once, so the rows below change while no core runs,
        // and the core returned reads them at its start.
        Start().reset();  // creates the databases
        // Removing the rows first lets a test call this in a loop: the next identity replaces the
        // last one instead of adding second rows for the same keys.
        Sql(Main(), "delete from enterprise where key in ('name', 'id', 'email')");
        Sql(Main(), "insert into enterprise (key, value) values ('name', '" + company +
                        "'), ('id', '" + serverId + "'), ('email', 'admin@example.org')");
        return Start();
    }
};

TEST_F(ServerInfoTest, FullAndPublicForms) {
    WriteIni("[Network]\nAddress=meet.example.org\nPort=8443\n[Translator]\nStartPort=6000\n");
    auto core = StartWith("Acme", "srv-1");
    const std::string full = core->GetServerInfo(true);
    const std::string pub = core->GetServerInfo(false);
    for (const std::string* text : {&full, &pub}) {
        // nlohmann::json keeps object keys sorted, and dump() without arguments adds no white
        // space, so parsing and dumping gives back the same text only if it had that form already.
        const Json doc = Json::parse(*text);
        // Compact, keys in ascending order: the text is what a sorted compact writer gives.
        EXPECT_EQ(doc.dump(), *text);
        EXPECT_EQ(doc.at("company"), "Acme");
        EXPECT_EQ(doc.at("server_id"), "srv-1");
        EXPECT_EQ(doc.at("admin_email"), "admin@example.org");
        EXPECT_EQ(doc.at("server_version"), "3.0.260806");
        EXPECT_EQ(doc.at("system"), "Linux");
        // Port 8443 is not the https default, so it stays in the address and in both URLs built
        // from it.
        EXPECT_EQ(doc.at("pki_server_address"), "meet.example.org:8443");
        EXPECT_EQ(doc.at("pki_https_url"), "https://meet.example.org:8443");
        EXPECT_EQ(doc.at("pki_wss_url"), "wss://meet.example.org:8443");
        EXPECT_EQ(doc.at("pki_url"), "/pki/");
        EXPECT_EQ(doc.at("pki_root_ca_url"), "/pki/rootCA.crt");
        EXPECT_EQ(doc.at("pki_enabled"), false);
        EXPECT_EQ(doc.at("has_updates"), false);
        EXPECT_EQ(doc.at("mail_enabled"), false);
        EXPECT_EQ(doc.at("password_reset_enabled"), false);
        EXPECT_EQ(doc.at("push_enabled"), false);
        EXPECT_EQ(doc.at("update_url"), "");  // no vendor service configured
    }
    const Json f = Json::parse(full);
    EXPECT_EQ(f.at("command_port"), 8443);
    EXPECT_EQ(f.at("first_av_port"), 6000);
    EXPECT_EQ(f.at("enabled_crypt"), true);
    // Nobody has joined a core that was just started, so the live counts are zero.
    EXPECT_EQ(f.at("active_webrtc_peers"), 0);
    EXPECT_EQ(f.at("active_webrtc_conferences"), 0);
    const Json p = Json::parse(pub);
    for (const char* key :
         {"command_port", "first_av_port", "translators_count", "enabled_crypt",
          "active_webrtc_peers", "active_webrtc_publishers", "active_webrtc_subscribers",
          "active_webrtc_audio_peers", "active_webrtc_video_peers", "active_webrtc_conferences"}) {
        EXPECT_FALSE(p.contains(key)) << key;
    }
}

TEST_F(ServerInfoTest, ConnectAddressAndIdentityEdges) {
    struct Case {
        const char* name;
        std::string ini;
        std::string company, serverId;
        std::string connect;
        bool hasServerId;
    };
    // With neither an address nor a port given, as in the third case, the port is the default 443,
    // which is left out, and the connect address is empty.
    const Case kCases[] = {
        {"port 443 is left out", "[Network]\nAddress=a.example\nPort=443\n", "Acme", "s",
         "a.example", true},
        {"no address, other port", "[Network]\nPort=8443\n", "Acme", "s", ":8443", true},
        {"empty server id left out, empty company kept", "", "", "", "", false},
        {"no address: the bind address", "[Network]\nBindAddress=192.0.2.7\nPort=8443\n", "Acme",
         "s", "192.0.2.7:8443", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.ini);
        auto core = StartWith(c.company, c.serverId);
        const Json doc = Json::parse(core->GetServerInfo(false));
        // The page search below ends in "<", so an address followed by a stray ":443" would not
        // match.
        EXPECT_EQ(doc.at("pki_server_address"), c.connect);
        // The PKI page tells the same address.
        EXPECT_NE(core->GetPkiPage().find("https://" + c.connect + "<"), std::string::npos)
            << core->GetPkiPage();
        EXPECT_EQ(doc.at("pki_https_url"), "https://" + c.connect);
        EXPECT_EQ(doc.at("company"), c.company);
        EXPECT_EQ(doc.contains("server_id"), c.hasServerId);
    }
}

TEST_F(ServerInfoTest, ServerAddressIsTheBindAddress) {
    struct Case {
        const char* ini;
        const char* address;
    };
    const Case kCases[] = {
        {"[Network]\nAddress=meet.example\nBindAddress=192.0.2.7\n", "192.0.2.7"},
        {"[Network]\nAddress=meet.example\nBindAddress=0.0.0.0\n", "meet.example"},
        {"[Network]\nAddress=meet.example\n", "meet.example"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ini);
        WriteIni(c.ini);
        EXPECT_EQ(Start()->GetServerAddress(), c.address);
    }
}

TEST_F(ServerInfoTest, PkiNeedsARootCertificate) {
    // The setting alone does not turn PKI on. The same core answers true once the file exists, so
    // the check is made again for each document, and a bare PEM begin line is enough for it.
    WriteIni("[Security]\nAutoGeneratedCert=1\n");
    auto core = Start();
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("pki_enabled"), false);
    std::filesystem::create_directories(dir_.path() / "certs" / "root");
    mvtest::WriteFile(dir_.File("certs/root/rootCA.crt"), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("pki_enabled"), true);
}

TEST_F(ServerInfoTest, TextThatIsNotUtf8StillGivesADocument) {
    // The byte E9 opens a UTF-8 sequence that never ends. dump() throws on such text by default,
    // so the writer has to replace the byte.
    auto core = StartWith("Caf\xe9", "srv");
    const Json doc = Json::parse(core->GetServerInfo(true));
    EXPECT_EQ(doc.at("company"), "Caf\xef\xbf\xbd");  // U+FFFD
    EXPECT_TRUE(doc.contains("pki_url"));
}

}  // namespace
