/*
 * Checks the admin settings document: how GetAdminServerSettings fills it from environment
 * overrides, the INI store, defaults and enterprise rows, and how SaveAdminServerSettings takes it
 * back. A save checks and normalises the values, writes the INI file and the database, drops the
 * overrides and asks for a restart; a refused or failed save must leave all of that as it was. The
 * tests look at each place by itself: Ini reads the store, One reads the database, and
 * ProcessorPeer reads the settings of the running core. The store is reached through free
 * functions and outlives a core, so the order of WriteIni, Start and use_ini_file matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "processor/core/ServerSettings.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"

namespace {

using Json = nlohmann::json;
using mvtest::One;
using mvtest::Sql;

// SetUp leaves a database with a company and a server id but no core running, so a test can still
// write its INI file or set overrides before it calls Start.
class ServerSettingsTest : public mvtest::CoreFixture {
protected:
    ServerSettingsTest() : CoreFixture({.fail2ban = false}) {}
    // The base SetUp has to run first, since Start and Main depend on the fixture. The rows can be
    // inserted only after a core has created the tables. No 'email' row is added, which is why
    // admin_email is empty in the expected documents.
    void SetUp() override {
        CoreFixture::SetUp();
        Start().reset();  // creates the databases
        Sql(Main(), "insert into enterprise (key, value) values ('name', 'Acme'), ('id', 'srv-1')");
    }
    // Gives the stored text, or "<absent>" for a key the store does not hold, so a key that was
    // never written can be told from one written as an empty value.
    static std::string Ini(const char* section, const char* key) {
        return tov::config::get_string(section, key, "<absent>");
    }
    static Json Doc(Processor::Processor& core) {
        return Json::parse(core.GetAdminServerSettings());
    }
    // The text with the test folder shown as "~".
    std::string Tidy(std::string text) const {
        const std::string folder = dir_.path().string();
        // The search starts from the front after each replacement and ends when the folder is
        // gone. With the folder "/tmp/x", "/tmp/x/storage.db" becomes "~/storage.db". This keeps
        // the expected texts free of a path that depends on the run.
        for (size_t at; (at = text.find(folder)) != std::string::npos;) {
            text.replace(at, folder.size(), "~");
        }
        return text;
    }
};

TEST_F(ServerSettingsTest, DocumentHasEveryKeyAndNoSecret) {
    // Both secrets are set so that the test can look for their text in the answer.
    WriteIni("[Mail]\nPassword=hunter2\n[Push]\nVapidPrivateKey=private-key-text\n");
    auto core = Start();
    const std::string text = core->GetAdminServerSettings();
    const Json doc = Json::parse(text);
    EXPECT_EQ(doc.dump(), text);  // compact, keys in ascending order
    // items() walks the keys in ascending order, so the expected list has to be sorted too. A new
    // setting goes into its sorted place here and in the two full documents further down.
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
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
    // The search runs over the raw text and not over single fields, so a secret that turned up
    // under another key would be found as well.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("private-key-text"), std::string::npos);
    // The page learns from these flags that a secret is stored, while the fields for the secrets
    // themselves stay empty.
    EXPECT_EQ(doc.at("mail_password_set"), true);
    EXPECT_EQ(doc.at("push_vapid_private_key_set"), true);
    EXPECT_EQ(doc.at("company"), "Acme");
    EXPECT_EQ(doc.at("internal_address"), "0.0.0.0");
    EXPECT_EQ(doc.at("command_port"), 443);
    // 1073741824 is 1024 * 1024 * 1024 bytes, the default when the INI file gives no size.
    EXPECT_EQ(doc.at("storage_max_object_size"), 1073741824u);
    EXPECT_EQ(doc.at("storage_db_path"), dir_.File("storage.db"));
}

// A document is taken as a whole or not at all: one bad value keeps the good ones beside it from
// being stored.
TEST_F(ServerSettingsTest, RefusedDocumentsWriteNothing) {
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
    };
    // Valid mail settings up to the From address, ending in a comma so that a case can append its
    // own address. The From address is then the one thing left to refuse.
    const std::string mail =
        R"("mail_enabled":true,"mail_host":"smtp.example.org","mail_security":"starttls",)";
    // The key cases differ in what is checked: a private key with dots is refused even though the
    // document does not enable Push, since a dot is in neither Base64 alphabet. "BA=" fails
    // because two characters need two padding signs. The last case differs from subjects that are
    // accepted elsewhere by its ";x".
    const Case kCases[] = {
        {"not JSON", "{", "Bad request"},
        {"not an object", "[]", "Bad request"},
        {"not UTF-8", "{\"company\":\"\xff\"}", "Bad request"},
        {"empty company", R"({"company":""})", "Company and server id are required"},
        {"empty server id", R"({"server_id":""})", "Company and server id are required"},
        {"empty storage root", R"({"storage_root":""})", "Storage root is required"},
        {"push without private key", R"({"push_enabled":true,"push_vapid_public_key":"p"})",
         "VAPID public and private keys are required when Push is enabled"},
        {"a private key that does not decode", R"({"push_vapid_private_key":"key.with.dots"})",
         "VAPID keys must be Base64 or Base64url text"},
        {"a public key that does not decode",
         R"({"push_enabled":true,"push_vapid_private_key":"yfWPiYE+n46HLnH0","push_vapid_public_key":"BA="})",
         "VAPID keys must be Base64 or Base64url text"},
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
    auto core = Start();
    // The whole document is kept for comparison, so a change to a setting that no other check
    // names would show too.
    const std::string before = core->GetAdminServerSettings();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every refused document also asks for a new port: it must not reach the INI store.
        std::string doc = c.doc;
        // The port goes in right after the opening brace: {"company":""} becomes
        // {"command_port":7443,"company":""}. The size test leaves out "{" and would leave out
        // "{}", where the added comma would have no member after it. "[]" is passed on unchanged
        // as well.
        if (doc.size() > 2 && doc.front() == '{' && doc.back() == '}') {
            doc.insert(1, R"("command_port":7443,)");
        }
        // A fresh string for each case, so the message compared below comes from this call and not
        // from an earlier one.
        std::string error;
        EXPECT_FALSE(core->SaveAdminServerSettings(doc, error));
        EXPECT_EQ(error, c.error);
        // No INI file was written for this test, so the port the document shows is a default and
        // the store has no entry for it. Finding one here would mean that the refused save had
        // written something.
        EXPECT_EQ(Ini("Network", "Port"), "<absent>");
        EXPECT_EQ(Ini("Push", "Subject"), "<absent>");
        EXPECT_FALSE(core->GetNeedRestart());
        EXPECT_EQ(core->GetAdminServerSettings(), before);
    }
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Acme");
}

// Unlike the refused documents, these saves succeed: a value out of range or of the wrong JSON
// type is corrected or ignored, and the test compares the text that ends up in the store.
TEST_F(ServerSettingsTest, ValuesAreRangedAndNormalised) {
    struct Case {
        const char* name;
        std::string doc;
        const char* section;
        const char* key;
        std::string stored;
    };
    // In the backwards WebRTC range the end is raised to the begin, so 50000 to 40000 is stored as
    // 50000 to 50000. An object size of 1000 with a chunk size of 0 stores 1000 for both, since a
    // chunk may not be larger than an object. Types are strict: "8443" and 8443.0 are not taken as
    // ports, nor 1 as a flag. An unknown mail security passes here because Mail is off, while the
    // refused case above has it on.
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
        {"a VAPID key in standard Base64, padded",
         R"({"push_vapid_public_key":"BHd+/1c6yWU8YR8BNqo="})", "Push", "VapidPublicKey",
         "BHd+/1c6yWU8YR8BNqo="},
        {"a number is no flag", R"({"use_ipv6":1})", "Network", "UseIPv6", "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The IP entry is what the empty address case falls back to. The other cases start from
        // defaults, such as port 443 and an object size of 1073741824.
        WriteIni("[Network]\nIP=198.51.100.7\n");
        auto core = Start();
        std::string error;
        ASSERT_TRUE(core->SaveAdminServerSettings(c.doc, error)) << error;
        // The store is compared as text, so numbers appear as digits and flags as "1" or "0".
        EXPECT_EQ(Ini(c.section, c.key), c.stored);
    }
}

TEST_F(ServerSettingsTest, SaveWritesTheIniRemovesOverridesAndRequestsARestart) {
    ::setenv("MV_PORT", "7443", 1);
    ::setenv("MV_TRANSLATORS_COUNT", "3", 1);
    // The overrides must be in place and reloaded before Start, so that the core begins with them.
    Common::ReloadEnv();
    auto core = Start();
    std::string error;
    // An empty object changes no value but is still a full save: the settings now in force are
    // written out, wherever they came from.
    ASSERT_TRUE(core->SaveAdminServerSettings("{}", error)) << error;
    EXPECT_TRUE(core->GetNeedRestart());
    EXPECT_FALSE(core->GetNeedRestart());  // reported once
    EXPECT_FALSE(Common::GetEnv("MV_PORT").has_value());
    EXPECT_FALSE(Common::GetEnv("MV_TRANSLATORS_COUNT").has_value());
    // The values that came from the environment are now the INI's, and the document agrees.
    EXPECT_EQ(Ini("Network", "Port"), "7443");
    // Count had been given by the override alone. Without this write, dropping the override would
    // send the setting back to its default of 1.
    EXPECT_EQ(Ini("Translator", "Count"), "3");
    EXPECT_EQ(Doc(*core).at("command_port"), 7443);
    // Nobody set the storage root or the sender name. A save writes the defaults in force too, so
    // they become entries of the file.
    EXPECT_EQ(Ini("Storage", "Root"), dir_.File("storage"));
    EXPECT_EQ(Ini("Mail", "FromName"), "Meridvolta");

    // A document may name just some of the settings. These three belong to the enterprise rows, so
    // the checks below look at the core's settings and at the database.
    ASSERT_TRUE(core->SaveAdminServerSettings(
        R"({"company":"Beta","admin_email":"root@beta.example","allow_register_on_client":false})",
        error));
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).companyName, "Beta");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Beta");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'allow_register_on_client'"),
              "0");
    // The core goes first, so that nothing uses the store any more when it is switched to another
    // file.
    core.reset();
    // The store writes the file when it is replaced, as at the end of the process.
    tov::config::use_ini_file(dir_.File("empty.conf"));
    const std::string file = mvtest::ReadFile(ini_);
    // The store writes spaces around the equals sign, although the files given to WriteIni have
    // none.
    EXPECT_NE(file.find("Port = 7443"), std::string::npos) << file;
    EXPECT_NE(file.find("Count = 3"), std::string::npos) << file;
}

// What a setting is when neither an override nor the INI file gives it.
TEST_F(ServerSettingsTest, DefaultsFillTheDocument) {
    // No INI file and no overrides, just the two rows from SetUp. The comparison covers the whole
    // text, so a changed default, a changed type or a new key fails here. The chunk size 4194304
    // is 4 * 1024 * 1024 bytes, and the upload lifetimes of 86400 seconds are one day.
    auto core = Start();
    EXPECT_EQ(Tidy(core->GetAdminServerSettings()),
              R"({"address":"","admin_email":"","allow_register_on_client":false,)"
              R"("certificate_path":"","command_port":443,"company":"Acme",)"
              R"("disable_update_check":false,"enabled_crypt":true,"first_av_port":5060,)"
              R"("internal_address":"0.0.0.0","mail_enabled":false,)"
              R"("mail_from_address":"","mail_from_name":"Meridvolta","mail_host":"",)"
              R"("mail_max_queue_size":256,"mail_password":"","mail_password_set":false,)"
              R"("mail_port":587,"mail_reset_token_ttl_sec":1800,)"
              R"("mail_security":"starttls","mail_timeout_sec":15,"mail_username":"",)"
              R"("mail_verify_tls":true,"max_output_bitrate":0,"private_key_path":"",)"
              R"("push_enabled":false,"push_subject":"mailto:admin@example.com",)"
              R"("push_ttl":3600,"push_vapid_private_key":"",)"
              R"("push_vapid_private_key_set":false,"push_vapid_public_key":"",)"
              R"("record_enabled":false,"record_mp3":false,"record_path":"",)"
              R"("server_id":"srv-1","server_version":"3.0.260806",)"
              R"("storage_db_path":"~/storage.db","storage_max_chunk_size":4194304,)"
              R"("storage_max_object_size":1073741824,)"
              R"("storage_orphan_upload_ttl_sec":86400,)"
              R"("storage_pending_upload_ttl_sec":86400,"storage_root":"~/storage",)"
              R"("storage_type":"fs","system":"Linux","translators_count":1,)"
              R"("use_ipv6":false,"webrtc_advertise_address":"",)"
              R"("webrtc_bind_address":"0.0.0.0","webrtc_port_range_begin":43000,)"
              R"("webrtc_port_range_end":43999})");
}

// Every setting at once: each override fills the document, and a save moves it into the INI
// file, whose layout stays as it is, and drops the override.
TEST_F(ServerSettingsTest, EveryOverrideReachesTheDocumentAndTheSavedFile) {
    // Apart from the storage type, each value differs from its default, so an override that got
    // lost would show up as the default in the document or in the file. The second member is a
    // std::string because the storage root depends on the test folder.
    const std::pair<const char*, std::string> kValues[] = {
        {"MV_ADDR", "meet.example.org"},
        {"MV_BIND_ADDR", "10.0.0.5"},
        {"MV_PORT", "7443"},
        {"MV_IPv6", "1"},
        {"MV_DISABLE_UPDATE_CHECK", "1"},
        {"MV_TRANSLATOR_START_PORT", "6000"},
        {"MV_TRANSLATORS_COUNT", "2"},
        {"MV_MAX_OUTPUT_BITRATE", "2000"},
        {"MV_RECORD_ENABLED", "1"},
        {"MV_RECORD_PATH", "/rec"},
        {"MV_RECORD_MP3", "1"},
        {"MV_CERT", "/tls/cert.pem"},
        {"MV_PRIVKEY", "/tls/key.pem"},
        {"MV_WEBRTC_BIND_ADDRESS", "127.0.0.1"},
        {"MV_WEBRTC_ADVERTISE_ADDRESS", "203.0.113.1"},
        {"MV_WEBRTC_PORT_RANGE_BEGIN", "44000"},
        {"MV_WEBRTC_PORT_RANGE_END", "44100"},
        {"MV_STORAGE_TYPE", "fs"},  // the only type there is
        {"MV_STORAGE_ROOT", dir_.File("objects")},
        {"MV_STORAGE_MAX_OBJECT_SIZE", "5000000"},
        {"MV_STORAGE_MAX_CHUNK_SIZE", "100000"},
        {"MV_STORAGE_PENDING_UPLOAD_TTL_SEC", "600"},
        {"MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC", "700"},
        {"MV_PUSH_ENABLED", "1"},
        {"MV_PUSH_TTL", "60"},
        {"MV_PUSH_SUBJECT", "mailto:push@example.org"},
        {"MV_PUSH_VAPID_PUBLIC_KEY", "public-key"},
        {"MV_PUSH_VAPID_PRIVATE_KEY", "private-key"},
        {"MV_MAIL_ENABLED", "1"},
        {"MV_MAIL_HOST", "smtp.example.org"},
        {"MV_MAIL_PORT", "465"},
        {"MV_MAIL_SECURITY", "tls"},
        {"MV_MAIL_VERIFY_TLS", "0"},
        {"MV_MAIL_USERNAME", "mailer"},
        {"MV_MAIL_PASSWORD", "mail-secret"},
        {"MV_MAIL_FROM_ADDRESS", "noreply@example.org"},
        {"MV_MAIL_FROM_NAME", "Meet"},
        {"MV_MAIL_TIMEOUT_SEC", "30"},
        {"MV_MAIL_MAX_QUEUE_SIZE", "100"},
        {"MV_MAIL_RESET_TOKEN_TTL_SEC", "900"},
    };
    // Clears the overrides when the test ends, also when an ASSERT returns early; the environment
    // belongs to the process and would reach later tests. It refers to kValues and so must be
    // declared after it. Being declared before core, it is destroyed after the core.
    struct Unset {
        const decltype(kValues)& values;
        ~Unset() {
            for (const auto& [env, value] : values) ::unsetenv(env);
            Common::ReloadEnv();
        }
    } unset{kValues};
    for (const auto& [env, value] : kValues) ::setenv(env, value.c_str(), 1);
    Common::ReloadEnv();
    // The core has to start after the reload. The document it gives shows both secrets as empty
    // with their flags true, just as it does when they come from the INI file.
    auto core = Start();
    EXPECT_EQ(Tidy(core->GetAdminServerSettings()),
              R"({"address":"meet.example.org","admin_email":"",)"
              R"("allow_register_on_client":false,"certificate_path":"/tls/cert.pem",)"
              R"("command_port":7443,"company":"Acme","disable_update_check":true,)"
              R"("enabled_crypt":true,"first_av_port":6000,"internal_address":"10.0.0.5",)"
              R"("mail_enabled":true,"mail_from_address":"noreply@example.org",)"
              R"("mail_from_name":"Meet","mail_host":"smtp.example.org",)"
              R"("mail_max_queue_size":100,"mail_password":"","mail_password_set":true,)"
              R"("mail_port":465,"mail_reset_token_ttl_sec":900,"mail_security":"tls",)"
              R"("mail_timeout_sec":30,"mail_username":"mailer","mail_verify_tls":false,)"
              R"("max_output_bitrate":2000,"private_key_path":"/tls/key.pem",)"
              R"("push_enabled":true,"push_subject":"mailto:push@example.org",)"
              R"("push_ttl":60,"push_vapid_private_key":"",)"
              R"("push_vapid_private_key_set":true,"push_vapid_public_key":"public-key",)"
              R"("record_enabled":true,"record_mp3":true,"record_path":"/rec",)"
              R"("server_id":"srv-1","server_version":"3.0.260806",)"
              R"("storage_db_path":"~/storage.db","storage_max_chunk_size":100000,)"
              R"("storage_max_object_size":5000000,"storage_orphan_upload_ttl_sec":700,)"
              R"("storage_pending_upload_ttl_sec":600,"storage_root":"~/objects",)"
              R"("storage_type":"fs","system":"Linux","translators_count":2,)"
              R"("use_ipv6":true,"webrtc_advertise_address":"203.0.113.1",)"
              R"("webrtc_bind_address":"127.0.0.1","webrtc_port_range_begin":44000,)"
              R"("webrtc_port_range_end":44100})");

    std::string error;
    // The empty document is checked together with the settings in force, and Mail and Push are
    // both on here. The placeholder keys pass because "-" belongs to the Base64url alphabet and
    // padding is not required.
    ASSERT_TRUE(core->SaveAdminServerSettings("{}", error)) << error;
    for (const auto& [env, value] : kValues) {
        EXPECT_FALSE(Common::GetEnv(env).has_value()) << env;
    }
    // As in the save test above, dropping the core and then switching the store to another file
    // makes sure that the old file is complete before it is read.
    core.reset();
    tov::config::use_ini_file(dir_.File("empty.conf"));
    // The file is compared to the letter: sections and keys in ascending order, with a blank line
    // between sections. Entries such as MainDb, Certs, Fail2Ban and Installed have no key in the
    // settings document and must still be there after the save. The secrets are stored here in
    // full, unlike in the document.
    EXPECT_EQ(Tidy(mvtest::ReadFile(ini_)), R"([Db]
HistoryDb = ~/history.db
MainDb = ~/main.db
RecordsDb = records.db
SecurityDb = ~/security.db
StatisticsDb = stats.db
StorageDb = ~/storage.db

[Mail]
Enabled = 1
FromAddress = noreply@example.org
FromName = Meet
Host = smtp.example.org
MaxQueueSize = 100
Password = mail-secret
Port = 465
ResetTokenTtlSec = 900
Security = tls
TimeoutSec = 30
Username = mailer
VerifyTls = 0

[Network]
Address = meet.example.org
BindAddress = 10.0.0.5
Port = 7443
UseIPv6 = 1

[Push]
Enabled = 1
Subject = mailto:push@example.org
TTL = 60
VapidPrivateKey = private-key
VapidPublicKey = public-key

[Recorder]
Enabled = 1
MP3 = 1
Path = /rec

[Security]
Cert = /tls/cert.pem
Certs = ~/certs
Fail2Ban = 0
PrivKey = /tls/key.pem

[Storage]
MaxChunkSize = 100000
MaxObjectSize = 5000000
OrphanUploadTtlSec = 700
PendingUploadTtlSec = 600
Root = ~/objects
Type = fs

[Translator]
Count = 2
MaxOutputBitrate = 2000
StartPort = 6000

[Update]
DisableCheck = 1

[User]
Installed = 1

[WebRTC]
AdvertiseAddress = 203.0.113.1
BindAddress = 127.0.0.1
PortRangeBegin = 44000
PortRangeEnd = 44100
)");
}

// The document never gives a secret back, so a page that returns what it was given sends empty
// strings. An empty secret therefore means "keep the stored one" and cannot be used to clear it.
TEST_F(ServerSettingsTest, SecretsAreWriteOnly) {
    WriteIni("[Mail]\nPassword=hunter2\n[Push]\nVapidPrivateKey=old-key\n");
    auto core = Start();
    std::string error;
    // Push is switched on while the private key is sent empty. This is accepted because the stored
    // "old-key" counts as the private key, where the refused case above had none stored.
    ASSERT_TRUE(core->SaveAdminServerSettings(
        R"({"mail_password":"","push_vapid_private_key":"","push_enabled":true,"push_vapid_public_key":"pub"})",
        error))
        << error;
    EXPECT_EQ(Ini("Mail", "Password"), "hunter2");
    EXPECT_EQ(Ini("Push", "VapidPrivateKey"), "old-key");
    // A text that is not empty replaces the stored secret.
    ASSERT_TRUE(core->SaveAdminServerSettings(R"({"push_vapid_private_key":"new-key"})", error));
    EXPECT_EQ(Ini("Push", "VapidPrivateKey"), "new-key");
    const Json doc = Doc(*core);
    EXPECT_EQ(doc.at("push_vapid_private_key"), "");
    EXPECT_EQ(doc.at("mail_password"), "");
    EXPECT_EQ(doc.at("mail_password_set"), true);
}

TEST_F(ServerSettingsTest, UnsetInternalAddressStaysUnset) {
    WriteIni("[Network]\nAddress=meet.example.org\n");
    auto core = Start();
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).bindAddress, "meet.example.org");
    std::string error;
    // The page shows "0.0.0.0" for an unset internal address; saving it back changes nothing.
    ASSERT_TRUE(core->SaveAdminServerSettings(core->GetAdminServerSettings(), error)) << error;
    EXPECT_EQ(Ini("Network", "BindAddress"), "<absent>");
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).bindAddress, "meet.example.org");
    // The new core is started before the old one is destroyed by the assignment. It shows that the
    // fallback still holds for a core that reads its settings after the save.
    core = Start();
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).bindAddress, "meet.example.org");

    // A real address is stored, and the running core's settings take it at once, without a new
    // start.
    ASSERT_TRUE(core->SaveAdminServerSettings(R"({"internal_address":"10.0.0.5"})", error));
    EXPECT_EQ(Ini("Network", "BindAddress"), "10.0.0.5");
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).bindAddress, "10.0.0.5");
}

TEST_F(ServerSettingsTest, FailedDatabaseWriteLeavesTheIniUnchanged) {
    auto core = Start();
    // The trigger makes every insert into enterprise fail. It is added after Start, so it affects
    // the save and not the start of the core.
    Sql(Main(),
        "create trigger refuse before insert on enterprise begin "
        "select raise(abort, 'refused'); end");
    std::string error;
    // Both values are valid, so the save gets past the checks and fails at the database. The port
    // shows whether the INI side was left alone.
    EXPECT_FALSE(core->SaveAdminServerSettings(R"({"company":"Beta","command_port":7443})", error));
    // An empty error with a false result tells a failure inside the server from a refused
    // document, which comes with a message.
    EXPECT_EQ(error, "") << "a fault names no reason of the caller's";
    EXPECT_EQ(Ini("Network", "Port"), "<absent>");
    EXPECT_FALSE(core->GetNeedRestart());
    // The core must not run with a company name that the database did not take.
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).companyName, "Acme");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Acme");
}

// An acknowledged save is in the file before the answer, not only when the store goes away;
// a file that cannot be rewritten fails the save and leaves the database rows as they were.
TEST_F(ServerSettingsTest, TheIniFileIsWrittenBeforeTheAnswer) {
    // The core and the store stay alive through the whole test, so the text found in the file was
    // put there by the save itself.
    auto core = Start();
    std::string error;
    ASSERT_TRUE(core->SaveAdminServerSettings(
        R"({"company":"Beta","storage_max_chunk_size":65536,"mail_from_name":"Beta Mail"})", error))
        << error;
    const std::string file = mvtest::ReadFile(ini_);
    EXPECT_NE(file.find("FromName = Beta Mail"), std::string::npos) << file;
    EXPECT_NE(file.find("65536"), std::string::npos) << file;

    // A directory in the file's place: the rename over it fails, as on a read-only folder.
    std::filesystem::remove(ini_);
    // Creating the inner folder makes a directory of the INI path itself. As it is not empty, a
    // rename cannot replace it.
    std::filesystem::create_directories(ini_ + "/in-the-way");
    EXPECT_FALSE(core->SaveAdminServerSettings(
        R"({"company":"Gamma","mail_from_name":"Gamma Mail"})", error));
    EXPECT_EQ(error, "") << "a fault names no reason of the caller's";
    // The company was part of the failed save, so its row must still hold the value from the save
    // before. The running settings and the INI store are checked for the same reason.
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'name'"), "Beta");
    EXPECT_EQ(Processor::ProcessorPeer::Settings(*core).companyName, "Beta");
    EXPECT_EQ(Ini("Mail", "FromName"), "Beta Mail");
}

TEST_F(ServerSettingsTest, NonUtf8InTheIniDoesNotBreakTheDocument) {
    // The byte E9 is not valid UTF-8 on its own. The document has to show U+FFFD in its place, as
    // JSON text must be UTF-8, and the setting must remain open to a new value.
    WriteIni("[Recorder]\nPath=/rec/caf\xe9\n");
    auto core = Start();
    const Json doc = Doc(*core);
    EXPECT_EQ(doc.at("record_path"), "/rec/caf\xef\xbf\xbd");
    std::string error;
    EXPECT_TRUE(core->SaveAdminServerSettings(R"({"record_path":"/rec/cafe"})", error)) << error;
    EXPECT_EQ(Doc(*core).at("record_path"), "/rec/cafe");
}

// The rule is a free function, so it is tested without a core or a database. The refused From
// cases above meet it through a save.
TEST(FromAddress, Rule) {
    struct Case {
        const char* address;
        bool ok;
    };
    const Case kCases[] = {{"a@b.org", true}, {"a@b.", true},       {"a@bc", false},
                           {"a@.b", false},   {"@b.org", false},    {"a@b@c.org", false},
                           {"a@", false},     {"a<b@c.org", false}, {"", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(Processor::IsValidFromAddress(c.address), c.ok);
    }
}

}  // namespace
