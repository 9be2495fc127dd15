/*
 * Exercises reading and saving the server settings document against a real INI store and SQLite
 * database. The fixture starts a core once so that the tables exist and seeds the company name and
 * server id; a test then writes an INI file if it needs one, starts a core, and passes JSON to
 * SaveAdminServerSettings. Results are checked from outside the core, through tov::config and SQL,
 * as well as through the core's own document, settings and restart flag. The INI must be written
 * before Start, because the core takes its starting values from it. The INI store is reached
 * through free functions, so it is shared by the test and the core.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/ServerSettings.h"
#include "unit/processor/CoreTestUtil.h"

namespace {

using Json = nlohmann::json;
using mvtest::One;
using mvtest::Sql;

class ServerSettingsTest : public mvtest::CoreTest {
protected:
    // The base SetUp has to run first, since Start and Main work with what it prepares. The first
    // core is dropped at once: it is needed just to create the enterprise table before the insert.
    // Tests compare the company with "Acme" to show that a refused or failed save left the row
    // alone.
    void SetUp() override {
        CoreTest::SetUp();
        Start().reset();  // creates the databases
        Sql(Main(), "insert into enterprise (key, value) values ('name', 'Acme'), ('id', 'srv-1')");
    }
    // The fallback "<absent>" marks a key that the store does not hold, so a test can tell "was
    // not written" from the values it expects to be stored.
    static std::string Ini(const char* section, const char* key) {
        return tov::config::get_string(section, key, "<absent>");
    }
    // Json::parse throws on malformed text, so a broken document fails the calling test instead of
    // yielding an empty object.
    static Json Doc(Processor::Processor& core) {
        return Json::parse(core.GetAdminServerSettings());
    }
};

TEST_F(ServerSettingsTest, DocumentHasEveryKeyAndNoSecret) {
    WriteIni("[Mail]\nPassword=hunter2\n[Push]\nVapidPrivateKey=private-key-text\n");
    auto core = Start();
    const std::string text = core->GetAdminServerSettings();
    const Json doc = Json::parse(text);
    // nlohmann's default object is a sorted map and dump() without an indent adds no spaces, so
    // parsing and dumping again gives back the same text just when the core wrote it in that form.
    EXPECT_EQ(doc.dump(), text);  // compact, keys in ascending order
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    // The comparison is exact, so adding, renaming or dropping a setting in the document means
    // changing this list too. A new key goes to its alphabetical place, because items() walks the
    // parsed object in key order.
    EXPECT_EQ(keys, (std::vector<std::string>{"address",
                                              "admin_email",
                                              "allow_register_on_client",
                                              "certificate_path",
                                              "command_port",
                                              "company",
                                              "disable_update_check",
                                              "enabled_crypt",
                                              "first_av_port",
                                              "internal_address",
                                              "mail_enabled",
                                              "mail_from_address",
                                              "mail_from_name",
                                              "mail_host",
                                              "mail_max_queue_size",
                                              "mail_password",
                                              "mail_password_set",
                                              "mail_port",
                                              "mail_reset_token_ttl_sec",
                                              "mail_security",
                                              "mail_timeout_sec",
                                              "mail_username",
                                              "mail_verify_tls",
                                              "max_output_bitrate",
                                              "private_key_path",
                                              "push_enabled",
                                              "push_subject",
                                              "push_ttl",
                                              "push_vapid_private_key",
                                              "push_vapid_private_key_set",
                                              "push_vapid_public_key",
                                              "record_enabled",
                                              "record_mp3",
                                              "record_path",
                                              "server_id",
                                              "server_version",
                                              "storage_db_path",
                                              "storage_max_chunk_size",
                                              "storage_max_object_size",
                                              "storage_orphan_upload_ttl_sec",
                                              "storage_pending_upload_ttl_sec",
                                              "storage_root",
                                              "storage_type",
                                              "system",
                                              "translators_count",
                                              "use_ipv6",
                                              "webrtc_advertise_address",
                                              "webrtc_bind_address",
                                              "webrtc_port_range_begin",
                                              "webrtc_port_range_end"}));
    // Both secrets are searched for in the whole text, not under their own keys, so a leak under
    // another key would be found as well. What the document may tell is whether a secret exists,
    // through the two "_set" flags.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("private-key-text"), std::string::npos);
    EXPECT_EQ(doc.at("mail_password_set"), true);
    EXPECT_EQ(doc.at("push_vapid_private_key_set"), true);
    EXPECT_EQ(doc.at("company"), "Acme");
    // The INI of this test sets none of these values, so these are the ones in force without
    // configuration. The object size 1073741824 is 1024 * 1024 * 1024.
    EXPECT_EQ(doc.at("internal_address"), "0.0.0.0");
    EXPECT_EQ(doc.at("command_port"), 443);
    EXPECT_EQ(doc.at("storage_max_object_size"), 1073741824u);
    EXPECT_EQ(doc.at("storage_db_path"), dir_.File("storage.db"));
}

// A refused document must be refused as a whole: no INI key, no database row, no restart request
// and no change in memory, even when other members in it are valid.
TEST_F(ServerSettingsTest, RefusedDocumentsWriteNothing) {
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
    };
    // A valid start of a mail configuration, left open with a trailing comma. Each From case
    // appends just its address, so the address is the one thing that can cause the refusal.
    const std::string mail =
        R"("mail_enabled":true,"mail_host":"smtp.example.org","mail_security":"starttls",)";
    const Case kCases[] = {
        {"not JSON", "{", "Bad request"},
        {"not an object", "[]", "Bad request"},
        {"not UTF-8", "{\"company\":\"\xff\"}", "Bad request"},
        {"empty company", R"({"company":""})", "Company and server id are required"},
        {"empty server id", R"({"server_id":""})", "Company and server id are required"},
        {"empty storage root", R"({"storage_root":""})", "Storage root is required"},
        {"push without private key", R"({"push_enabled":true,"push_vapid_public_key":"p"})",
         "VAPID public and private keys are required when Push is enabled"},
        {"mail without host", R"({"mail_enabled":true,"mail_from_address":"a@b.org"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from without @", "{" + mail + R"("mail_from_address":"ab.org"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from starting with @", "{" + mail + R"("mail_from_address":"@b.org"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from with two @", "{" + mail + R"("mail_from_address":"a@b@c.org"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from ending in @", "{" + mail + R"("mail_from_address":"a@"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from with the dot too close", "{" + mail + R"("mail_from_address":"a@.org"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"from with brackets", "{" + mail + R"("mail_from_address":"<a@b.org>"})",
         "SMTP relay host and a valid From address are required when Mail is enabled"},
        {"unknown mail security",
         R"({"mail_enabled":true,"mail_host":"h","mail_from_address":"a@b.org","mail_security":"ssl"})",
         "SMTP security must be starttls, tls or none"},
        {"username without password",
         "{" + mail + R"("mail_from_address":"a@b.org","mail_username":"u"})",
         "SMTP password is required when username is set"},
        {"control character in a text", R"({"company":"Ac\u0001me"})",
         "Setting company must not contain control characters"},
        {"line feed in a path", R"({"record_path":"/rec\nx"})",
         "Setting record_path must not contain control characters"},
        {"path climbing out", R"({"storage_root":"/srv/../etc"})",
         "Setting storage_root is not a valid path"},
        {"value the INI file cannot keep", R"({"push_subject":"mailto:a@b.org;x"})",
         "Setting Push.Subject cannot be stored in the configuration file"},
    };
    // One core serves all cases. That works because a refusal changes nothing, so the document
    // taken here stays the right reference to the end of the loop.
    auto core = Start();
    const std::string before = core->GetAdminServerSettings();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every refused document also asks for a new port: it must not reach the INI store.
        std::string doc = c.doc;
        // Puts the port directly behind the opening brace: {"company":""} becomes
        // {"command_port":7443,"company":""}. The texts "{" and "[]" stay as they are. The length
        // test also keeps out "{}", where the inserted trailing comma would make the JSON invalid
        // and hide the error under test.
        if (doc.size() > 2 && doc.front() == '{' && doc.back() == '}') {
            doc.insert(1, R"("command_port":7443,)");
        }
        std::string error;
        EXPECT_FALSE(core->SaveAdminServerSettings(doc, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Ini("Network", "Port"), "<absent>");
        // Matters for the last case, whose semicolon is found to be unstorable: the subject must
        // not arrive in the store in a shortened form either.
        EXPECT_EQ(Ini("Push", "Subject"), "<absent>");
        EXPECT_FALSE(core->GetNeedRestart());
        // Comparing the whole document catches a change to any setting it shows, not just to the
        // port.
        EXPECT_EQ(core->GetAdminServerSettings(), before);
    }
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Acme");
}

// These values do not refuse the save. It succeeds, and the store receives a corrected value, the
// current one or a default in place of the one sent.
TEST_F(ServerSettingsTest, ValuesAreRangedAndNormalised) {
    struct Case {
        const char* name;
        std::string doc;
        const char* section;
        const char* key;
        std::string stored;
    };
    // Each row looks at one key, so a document that affects two keys appears twice. A range of
    // 50000 to 40000 is stored as 50000 to 50000: the end is raised to the begin. A chunk size of
    // 0 with an object size of 1000 becomes 1000. The number 8443.0 is parsed as a floating-point
    // value and is therefore not taken as a port.
    const Case kCases[] = {
        {"port out of range", R"({"command_port":70000})", "Network", "Port", "443"},
        {"port as a string keeps the current", R"({"command_port":"8443"})", "Network", "Port",
         "443"},
        {"port as a float keeps the current", R"({"command_port":8443.0})", "Network", "Port",
         "443"},
        {"too many relays", R"({"translators_count":65})", "Translator", "Count", "1"},
        {"negative bitrate", R"({"max_output_bitrate":-5})", "Translator", "MaxOutputBitrate", "0"},
        {"WebRTC range backwards (begin)",
         R"({"webrtc_port_range_begin":50000,"webrtc_port_range_end":40000})", "WebRTC",
         "PortRangeBegin", "50000"},
        {"WebRTC range backwards (end)",
         R"({"webrtc_port_range_begin":50000,"webrtc_port_range_end":40000})", "WebRTC",
         "PortRangeEnd", "50000"},
        {"scheme removed, port and path kept", R"({"address":"https://meet.example.org:8443/x"})",
         "Network", "Address", "meet.example.org:8443/x"},
        {"empty address takes the IP", R"({"address":""})", "Network", "Address", "198.51.100.7"},
        {"chunk follows a small object (object)",
         R"({"storage_max_object_size":1000,"storage_max_chunk_size":0})", "Storage",
         "MaxObjectSize", "1000"},
        {"chunk follows a small object (chunk)",
         R"({"storage_max_object_size":1000,"storage_max_chunk_size":0})", "Storage",
         "MaxChunkSize", "1000"},
        {"object size 0 keeps the current", R"({"storage_max_object_size":0})", "Storage",
         "MaxObjectSize", "1073741824"},
        {"push TTL 0", R"({"push_ttl":0})", "Push", "TTL", "3600"},
        {"mail off: any security stored lower-cased", R"({"mail_security":"WEIRD"})", "Mail",
         "Security", "weird"},
        {"flags as 1 or 0", R"({"use_ipv6":true})", "Network", "UseIPv6", "1"},
        {"a number is no flag", R"({"use_ipv6":1})", "Network", "UseIPv6", "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Writing the INI and starting again for each row keeps the rows independent. "Object size
        // 0 keeps the current" expects 1073741824 although the rows before it saved 1000. The IP
        // is there for the row in which an empty address falls back to it.
        WriteIni("[Network]\nIP=198.51.100.7\n");
        auto core = Start();
        std::string error;
        // The stored value means something just after a successful save, so a refusal ends the
        // test here and prints the reason.
        ASSERT_TRUE(core->SaveAdminServerSettings(c.doc, error)) << error;
        EXPECT_EQ(Ini(c.section, c.key), c.stored);
    }
}

TEST_F(ServerSettingsTest, SaveWritesTheIniRemovesOverridesAndRequestsARestart) {
    ::setenv("MV_PORT", "7443", 1);
    ::setenv("MV_TRANSLATORS_COUNT", "3", 1);
    // Has to come after the setenv calls and before Start, so that the core starts with the two
    // overrides in force.
    Common::ReloadEnv();
    auto core = Start();
    std::string error;
    // An empty object names no setting, yet the save writes the values in force to the INI,
    // including ones nobody configured, such as the storage root and the sender name checked
    // below.
    ASSERT_TRUE(core->SaveAdminServerSettings("{}", error)) << error;
    // Reading the flag also clears it, so a caller that gets true has to act on it; asking again
    // gives false.
    EXPECT_TRUE(core->GetNeedRestart());
    EXPECT_FALSE(core->GetNeedRestart());  // reported once
    EXPECT_FALSE(Common::GetEnv("MV_PORT").has_value());
    EXPECT_FALSE(Common::GetEnv("MV_TRANSLATORS_COUNT").has_value());
    // The values that came from the environment are now the INI's, and the document agrees.
    EXPECT_EQ(Ini("Network", "Port"), "7443");
    EXPECT_EQ(Ini("Translator", "Count"), "3");
    EXPECT_EQ(Doc(*core).at("command_port"), 7443);
    EXPECT_EQ(Ini("Storage", "Root"), dir_.File("storage"));
    EXPECT_EQ(Ini("Mail", "FromName"), "Meridvolta");

    // Company and registration flag go to the enterprise table, where the flag is kept as the text
    // "0". The company is also visible in GetSettings at once, without a new start.
    ASSERT_TRUE(core->SaveAdminServerSettings(
        R"({"company":"Beta","admin_email":"root@beta.example","allow_register_on_client":false})",
        error));
    EXPECT_EQ(core->GetSettings().companyName, "Beta");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Beta");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'allow_register_on_client'"),
              "0");
    // The core goes first, so that it is not running while the store underneath it is replaced.
    core.reset();
    // The store writes the file when it is replaced, as at the end of the process.
    tov::config::use_ini_file(dir_.File("empty.conf"));
    // Read after the store has moved on to the other file, since its content is not expected on
    // disk before that. The store writes spaces around the equals sign, unlike the INI texts
    // passed to WriteIni.
    const std::string file = mvtest::ReadFile(ini_);
    EXPECT_NE(file.find("Port = 7443"), std::string::npos) << file;
    EXPECT_NE(file.find("Count = 3"), std::string::npos) << file;
}

// The document shows secrets as empty strings, so an empty secret in a save has to mean "leave it
// as it is"; otherwise sending the document back would erase the stored one.
TEST_F(ServerSettingsTest, SecretsAreWriteOnly) {
    WriteIni("[Mail]\nPassword=hunter2\n[Push]\nVapidPrivateKey=old-key\n");
    auto core = Start();
    std::string error;
    // Push can be enabled here with an empty private key because "old-key" is already stored. The
    // same request without a stored key is among the refused documents.
    ASSERT_TRUE(core->SaveAdminServerSettings(
        R"({"mail_password":"","push_vapid_private_key":"","push_enabled":true,"push_vapid_public_key":"pub"})",
        error))
        << error;
    EXPECT_EQ(Ini("Mail", "Password"), "hunter2");
    EXPECT_EQ(Ini("Push", "VapidPrivateKey"), "old-key");
    ASSERT_TRUE(core->SaveAdminServerSettings(R"({"push_vapid_private_key":"new-key"})", error));
    EXPECT_EQ(Ini("Push", "VapidPrivateKey"), "new-key");
    const Json doc = Doc(*core);
    EXPECT_EQ(doc.at("push_vapid_private_key"), "");
    EXPECT_EQ(doc.at("mail_password"), "");
    EXPECT_EQ(doc.at("mail_password_set"), true);
}

// With no BindAddress in the INI, the bind address in force follows Address. A save must not turn
// that fallback into a stored value.
TEST_F(ServerSettingsTest, UnsetInternalAddressStaysUnset) {
    WriteIni("[Network]\nAddress=meet.example.org\n");
    auto core = Start();
    EXPECT_EQ(core->GetSettings().bindAddress, "meet.example.org");
    std::string error;
    // The page shows "0.0.0.0" for an unset internal address; saving it back changes nothing.
    ASSERT_TRUE(core->SaveAdminServerSettings(core->GetAdminServerSettings(), error)) << error;
    EXPECT_EQ(Ini("Network", "BindAddress"), "<absent>");
    EXPECT_EQ(core->GetSettings().bindAddress, "meet.example.org");
    // The new core is built before the assignment releases the old one. It reads the INI afresh,
    // which shows that the fallback also survives a restart.
    core = Start();
    EXPECT_EQ(core->GetSettings().bindAddress, "meet.example.org");

    // An address other than the displayed placeholder is a real choice: it is stored, and it
    // replaces the fallback in the running settings.
    ASSERT_TRUE(core->SaveAdminServerSettings(R"({"internal_address":"10.0.0.5"})", error));
    EXPECT_EQ(Ini("Network", "BindAddress"), "10.0.0.5");
    EXPECT_EQ(core->GetSettings().bindAddress, "10.0.0.5");
}

TEST_F(ServerSettingsTest, FailedDatabaseWriteLeavesTheIniUnchanged) {
    auto core = Start();
    // From here on SQLite aborts each insert into enterprise. The trigger has to come after SetUp,
    // whose own insert it would refuse.
    Sql(Main(),
        "create trigger refuse before insert on enterprise begin "
        "select raise(abort, 'refused'); end");
    std::string error;
    // The document mixes a database value with an INI value on purpose: had the INI been written
    // before the database refused, the port would show up in the store.
    EXPECT_FALSE(core->SaveAdminServerSettings(R"({"company":"Beta","command_port":7443})", error));
    EXPECT_EQ(error, "Server settings were not saved");
    EXPECT_EQ(Ini("Network", "Port"), "<absent>");
    EXPECT_FALSE(core->GetNeedRestart());
    EXPECT_EQ(core->GetSettings().companyName, "Acme");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Acme");
}

// The byte E9 alone is not valid UTF-8, and nlohmann's dump() throws on such text by default. The
// document therefore carries U+FFFD, the bytes EF BF BD, in its place.
TEST_F(ServerSettingsTest, NonUtf8InTheIniDoesNotBreakTheDocument) {
    WriteIni("[Recorder]\nPath=/rec/caf\xe9\n");
    auto core = Start();
    const Json doc = Doc(*core);
    EXPECT_EQ(doc.at("record_path"), "/rec/caf\xef\xbf\xbd");
    std::string error;
    EXPECT_TRUE(core->SaveAdminServerSettings(R"({"record_path":"/rec/cafe"})", error)) << error;
    EXPECT_EQ(Doc(*core).at("record_path"), "/rec/cafe");
}

// Calls the address rule directly, without a core or fixture.
TEST(FromAddress, Rule) {
    struct Case {
        const char* address;
        bool ok;
    };
    // The dot needs at least one character between it and the @, but nothing behind it: "a@b."
    // passes, while "a@.b" and "a@bc" fail. An angle bracket or a second @ also makes the address
    // invalid.
    const Case kCases[] = {{"a@b.org", true}, {"a@b.", true},       {"a@bc", false},
                           {"a@.b", false},   {"@b.org", false},    {"a@b@c.org", false},
                           {"a@", false},     {"a<b@c.org", false}, {"", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(Processor::IsValidFromAddress(c.address), c.ok);
    }
}

}  // namespace
