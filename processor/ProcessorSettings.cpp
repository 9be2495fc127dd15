// The administrator's server settings document: read from the INI store (with its environment
// overrides), the enterprise table and the core's values; validated, written back and followed
// by a restart request when saved.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/Config.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "common/tov/config.h"
#include "processor/DatabasePaths.h"
#include "processor/MailSender.h"
#include "processor/Processor.h"
#include "processor/PushNotificationSender.h"
#include "processor/ServerSettings.h"
#include "processor/TranslatorPool.h"
#include "processor/VendorService.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

// The environment value when set and not empty, else the INI text when not empty, else def.
uint64_t GetStorageLimit(std::string_view env, std::string_view key, uint64_t def) {
    // Strict decimal reader: a sign, a blank, a unit or any other character that is not a digit
    // refuses the whole text, so "10MB" gives no value and the caller falls back to def. "0" is
    // accepted and means zero.
    auto parse = [](const std::string& text) -> std::optional<uint64_t> {
        // Nineteen digits at most: 9999999999999999999 still fits in 64 unsigned bits while a
        // number of twenty digits may not, so the loop below cannot overflow.
        if (text.empty() || text.size() > 19) return std::nullopt;
        uint64_t v = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            // For "512" v goes 5, 51, 512.
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v;
    };
    // A variable that is set but malformed gives def at once and the INI text is not asked. With
    // "5x" in the environment and 100 in the INI store the answer is def, not 100.
    if (auto e = Common::GetEnv(env); e && !e->empty()) return parse(*e).value_or(def);
    const std::string ini = tov::config::get_string("Storage", key, "");
    return ini.empty() ? def : parse(ini).value_or(def);
}

// Any number but zero switches a flag on, so 2 counts as true. The default is an int, which lets
// callers pass 0, 1 or a field of Settings.
bool Flag(std::string_view env, std::string_view section, std::string_view key, int def) {
    return Common::GetEnvConfigInt(env, section, key, def) != 0;
}

// Puts a whole set of INI changes into the store, or none: each change remembers what it
// replaced, and a refused value undoes the ones already made.
class IniWriter {
public:
    // The one change that can be refused. On refusal the store is already back to its earlier
    // state when false is returned, so the caller has nothing left to undo.
    bool SetString(const char* section, const char* key, const std::string& value) {
        // Noted before the write, so that Undo also covers the key whose write was refused.
        Remember(section, key);
        if (tov::config::set_string(section, key, value)) return true;
        // Undo clears only the list of changes, so this name survives it and can still go into the
        // error message.
        failedKey_ = std::string(section) + "." + key;
        Undo();
        return false;
    }
    // Returns true in every case, which lets it stand in the && chain of WriteIni without ever
    // stopping it.
    bool SetInt(const char* section, const char* key, int64_t value) {
        Remember(section, key);
        tov::config::set_int64(section, key, value);
        return true;
    }
    // Deleting is recorded like a write: if the key held a text, Undo puts that text back.
    bool Delete(const char* section, const char* key) {
        Remember(section, key);
        tov::config::delete_value(section, key);
        return true;
    }
    // Walks the changes newest first, so a key changed twice, from 1 to 2 to 3, gets 2 back and
    // then 1. The list is emptied at the end, which makes a second call do nothing. It runs when
    // SetString is refused and when the database commit fails after every INI change went through.
    void Undo() {
        for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
            if (it->value) {
                tov::config::set_string(it->section, it->key, *it->value);
            } else {
                // The key did not exist before, and writing an empty text instead would leave it
                // present.
                tov::config::delete_value(it->section, it->key);
            }
        }
        old_.clear();
    }
    // The refused key as "Section.Key", for example "Network.Address"; empty as long as SetString
    // has refused nothing.
    const std::string& FailedKey() const { return failedKey_; }

private:
    // What one key held before its change. No value means that the key was absent, which is not
    // the same as a stored empty text.
    struct Old {
        std::string section, key;
        std::optional<std::string> value;
    };
    // Must run before the store is touched, since it reads the value that the change is about to
    // replace.
    void Remember(const char* section, const char* key) {
        // Two different defaults tell an absent key from any stored text.
        const std::string a = tov::config::get_string(section, key, "\x01");
        const std::string b = tov::config::get_string(section, key, "\x02");
        // A stored "443" is read as "443" both times and is kept; an absent key gives back the two
        // defaults, which differ, and is noted as having no value.
        old_.push_back({section, key, a == b ? std::optional<std::string>(a) : std::nullopt});
    }
    // In the order the changes were made; Undo relies on that order.
    std::vector<Old> old_;
    std::string failedKey_;
};

}  // namespace

// Builds the full set of values that GetAdminServerSettings shows and SaveAdminServerSettings
// starts from. Most fields take the environment override first, then the INI value, then a
// default; the four copied straight from Settings have no override. Nothing is ranged here: odd
// numbers are shown as they are and put right by ApplyServerSettings on the next save. The result
// holds the secrets in clear, so whoever sends it on must blank them.
ServerSettingsValues Processor::CurrentServerSettings() const {
    // One local copy serves both the direct fields and the defaults below, so they all come from
    // the same set of core values.
    const Settings s = GetSettings();
    ServerSettingsValues v;
    v.company = s.companyName;
    v.server_id = s.serverId;
    v.admin_email = s.adminEmail;
    v.allow_register_on_client = s.allowRegisterOnClient;
    v.address = Common::GetEnvConfigString("MV_ADDR", "Network", "Address", s.serverAddress);
    v.internal_address =
        Common::GetEnvConfigString("MV_BIND_ADDR", "Network", "BindAddress", "0.0.0.0");
    v.command_port = Common::GetEnvConfigInt("MV_PORT", "Network", "Port", 443);
    v.use_ipv6 = Flag("MV_IPv6", "Network", "UseIPv6", 0);
    v.disable_update_check = Flag("MV_DISABLE_UPDATE_CHECK", "Update", "DisableCheck", 0);
    // The default is the value the core holds now, not a literal, so a port that is in neither the
    // environment nor the INI store is still shown as it is in use.
    v.first_av_port = Common::GetEnvConfigInt("MV_TRANSLATOR_START_PORT", "Translator", "StartPort",
                                              s.translatorStartPort);
    v.translators_count =
        Common::GetEnvConfigInt("MV_TRANSLATORS_COUNT", "Translator", "Count", s.translatorCount);
    v.max_output_bitrate =
        Common::GetEnvConfigInt("MV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate",
                                static_cast<int>(s.maxOutputBitrate));
    v.record_enabled = Flag("MV_RECORD_ENABLED", "Recorder", "Enabled", s.recordEnabled);
    v.record_path = Common::GetEnvConfigString("MV_RECORD_PATH", "Recorder", "Path", s.recordPath);
    v.record_mp3 = Flag("MV_RECORD_MP3", "Recorder", "MP3", s.recordMp3);
    v.certificate_path = Common::GetEnvConfigString("MV_CERT", "Security", "Cert", "");
    v.private_key_path = Common::GetEnvConfigString("MV_PRIVKEY", "Security", "PrivKey", "");
    v.webrtc_bind_address =
        Common::GetEnvConfigString("MV_WEBRTC_BIND_ADDRESS", "WebRTC", "BindAddress", "0.0.0.0");
    v.webrtc_advertise_address =
        Common::GetEnvConfigString("MV_WEBRTC_ADVERTISE_ADDRESS", "WebRTC", "AdvertiseAddress", "");
    v.webrtc_port_range_begin =
        Common::GetEnvConfigInt("MV_WEBRTC_PORT_RANGE_BEGIN", "WebRTC", "PortRangeBegin", 43000);
    v.webrtc_port_range_end =
        Common::GetEnvConfigInt("MV_WEBRTC_PORT_RANGE_END", "WebRTC", "PortRangeEnd", 43999);
    // The path the core already holds wins; only when it is empty is one worked out from the two
    // Db keys. This field has no environment override, which is why kSavedOverrides has no entry
    // for it. A save writes the path shown here to Db.StorageDb even when the submitted document
    // does not name it.
    v.storage_db_path =
        storageDbPath_.empty()
            ? ResolveDatabasePath(tov::config::get_string("Db", "StorageDb", "storage.db"),
                                  tov::config::get_string("Db", "MainDb", "main.db"))
            : storageDbPath_;
    v.storage_type = Common::GetEnvConfigString("MV_STORAGE_TYPE", "Storage", "Type", "fs");
    // The folder name is joined on without a separator, so the install path has to end in one.
    v.storage_root = Common::GetEnvConfigString("MV_STORAGE_ROOT", "Storage", "Root",
                                                GetInstallPath() + "storage");
    // The four storage limits are unsigned 64-bit numbers and go through GetStorageLimit, because
    // the int reader used for the other numbers is too narrow for large byte counts.
    v.storage_max_object_size =
        GetStorageLimit("MV_STORAGE_MAX_OBJECT_SIZE", "MaxObjectSize", kDefaultMaxObjectSize);
    v.storage_max_chunk_size =
        GetStorageLimit("MV_STORAGE_MAX_CHUNK_SIZE", "MaxChunkSize", kDefaultMaxChunkSize);
    v.storage_pending_upload_ttl_sec =
        GetStorageLimit("MV_STORAGE_PENDING_UPLOAD_TTL_SEC", "PendingUploadTtlSec", 86400);
    v.storage_orphan_upload_ttl_sec =
        GetStorageLimit("MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC", "OrphanUploadTtlSec", 86400);
    v.push_enabled = Flag("MV_PUSH_ENABLED", "Push", "Enabled", 0);
    v.push_ttl = Common::GetEnvConfigInt("MV_PUSH_TTL", "Push", "TTL", 3600);
    v.push_subject =
        Common::GetEnvConfigString("MV_PUSH_SUBJECT", "Push", "Subject", kDefaultPushSubject);
    v.push_vapid_public_key =
        Common::GetEnvConfigString("MV_PUSH_VAPID_PUBLIC_KEY", "Push", "VapidPublicKey", "");
    // Needed here in clear so that a save which leaves the key out can write the same one back.
    v.push_vapid_private_key =
        Common::GetEnvConfigString("MV_PUSH_VAPID_PRIVATE_KEY", "Push", "VapidPrivateKey", "");
    v.mail_enabled = Flag("MV_MAIL_ENABLED", "Mail", "Enabled", 0);
    v.mail_host = Common::GetEnvConfigString("MV_MAIL_HOST", "Mail", "Host", "");
    v.mail_port = Common::GetEnvConfigInt("MV_MAIL_PORT", "Mail", "Port", 587);
    v.mail_security =
        Common::GetEnvConfigString("MV_MAIL_SECURITY", "Mail", "Security", "starttls");
    // On unless it is switched off, unlike the other flags with a fixed default, which start as
    // off.
    v.mail_verify_tls = Flag("MV_MAIL_VERIFY_TLS", "Mail", "VerifyTls", 1);
    v.mail_username = Common::GetEnvConfigString("MV_MAIL_USERNAME", "Mail", "Username", "");
    v.mail_password = Common::GetEnvConfigString("MV_MAIL_PASSWORD", "Mail", "Password", "");
    v.mail_from_address =
        Common::GetEnvConfigString("MV_MAIL_FROM_ADDRESS", "Mail", "FromAddress", "");
    v.mail_from_name =
        Common::GetEnvConfigString("MV_MAIL_FROM_NAME", "Mail", "FromName", "Meridvolta");
    v.mail_timeout_sec = Common::GetEnvConfigInt("MV_MAIL_TIMEOUT_SEC", "Mail", "TimeoutSec", 15);
    v.mail_max_queue_size =
        Common::GetEnvConfigInt("MV_MAIL_MAX_QUEUE_SIZE", "Mail", "MaxQueueSize", 256);
    v.mail_reset_token_ttl_sec =
        Common::GetEnvConfigInt("MV_MAIL_RESET_TOKEN_TTL_SEC", "Mail", "ResetTokenTtlSec", 1800);
    return v;
}

// Turns the current values into the JSON text for the administrator. The keys are the ones
// ApplyServerSettings reads, so the document can be edited and sent back whole; keys it does not
// read, such as server_version or the two ending in _set, are ignored on the way back.
std::string Processor::GetAdminServerSettings() {
    const ServerSettingsValues v = CurrentServerSettings();
    Json doc = Json::object();  // a sorted map: keys come out in ascending byte order
    doc["company"] = v.company;
    doc["server_id"] = v.server_id;
    doc["admin_email"] = v.admin_email;
    doc["allow_register_on_client"] = v.allow_register_on_client;
    doc["address"] = v.address;
    doc["internal_address"] = v.internal_address;
    doc["command_port"] = v.command_port;
    doc["use_ipv6"] = v.use_ipv6;
    doc["disable_update_check"] = v.disable_update_check;
    // This and the next two entries are constants, not settings, and a save does not change them.
    doc["server_version"] = "3.0.260806";
    doc["system"] = "Linux";
    doc["enabled_crypt"] = true;
    doc["first_av_port"] = v.first_av_port;
    doc["translators_count"] = v.translators_count;
    doc["max_output_bitrate"] = v.max_output_bitrate;
    doc["record_enabled"] = v.record_enabled;
    doc["record_path"] = v.record_path;
    doc["record_mp3"] = v.record_mp3;
    doc["certificate_path"] = v.certificate_path;
    doc["private_key_path"] = v.private_key_path;
    doc["webrtc_bind_address"] = v.webrtc_bind_address;
    doc["webrtc_advertise_address"] = v.webrtc_advertise_address;
    doc["webrtc_port_range_begin"] = v.webrtc_port_range_begin;
    doc["webrtc_port_range_end"] = v.webrtc_port_range_end;
    doc["storage_db_path"] = v.storage_db_path;
    doc["storage_type"] = v.storage_type;
    doc["storage_root"] = v.storage_root;
    doc["storage_max_object_size"] = v.storage_max_object_size;
    doc["storage_max_chunk_size"] = v.storage_max_chunk_size;
    doc["storage_pending_upload_ttl_sec"] = v.storage_pending_upload_ttl_sec;
    doc["storage_orphan_upload_ttl_sec"] = v.storage_orphan_upload_ttl_sec;
    doc["push_enabled"] = v.push_enabled;
    doc["push_ttl"] = v.push_ttl;
    doc["push_subject"] = v.push_subject;
    doc["push_vapid_public_key"] = v.push_vapid_public_key;
    // Secrets are write-only: the document tells only whether one is set.
    doc["push_vapid_private_key"] = "";
    // Lets the reader tell a missing key from a hidden one, as the field above is empty in both
    // cases. Sending that empty field back keeps the stored key.
    doc["push_vapid_private_key_set"] = !v.push_vapid_private_key.empty();
    doc["mail_enabled"] = v.mail_enabled;
    doc["mail_host"] = v.mail_host;
    doc["mail_port"] = v.mail_port;
    doc["mail_security"] = v.mail_security;
    doc["mail_verify_tls"] = v.mail_verify_tls;
    doc["mail_username"] = v.mail_username;
    doc["mail_password"] = "";
    // Same rule as for the push key: the flag stands in for the hidden password.
    doc["mail_password_set"] = !v.mail_password.empty();
    doc["mail_from_address"] = v.mail_from_address;
    doc["mail_from_name"] = v.mail_from_name;
    doc["mail_timeout_sec"] = v.mail_timeout_sec;
    doc["mail_max_queue_size"] = v.mail_max_queue_size;
    doc["mail_reset_token_ttl_sec"] = v.mail_reset_token_ttl_sec;
    // A byte that is not UTF-8 (a hand-edited INI file, say) is shown as U+FFFD instead of
    // making the document unreadable until the file is mended.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Processor

namespace Processor {
namespace {

// The enterprise rows of a save; the caller commits. False when a statement failed.
bool WriteEnterpriseRows(db::connection& conn, const ServerSettingsValues& v) {
    // The table stores text, so the flag is written as "1" or "0". The array owns its strings,
    // which keeps the views bound below valid until each statement has run.
    const std::pair<const char*, std::string> rows[] = {
        {"name", v.company},
        {"id", v.server_id},
        {"email", v.admin_email},
        {"allow_register_on_client", v.allow_register_on_client ? "1" : "0"}};
    // Both statements are prepared once and run again for each row, which is why each run ends in
    // a reset.
    db::query del(conn);
    db::query ins(conn);
    if (del.prepare("delete from enterprise where key = ?") != 0 ||
        ins.prepare("insert into enterprise (key, value) values (?, ?)") != 0) {
        return false;
    }
    // Delete followed by insert replaces a row whether it existed, was missing or was there more
    // than once, and needs no unique key on the table.
    for (const auto& [key, value] : rows) {
        del.set(0, std::string_view(key));
        del.step();
        // The result of step is not looked at; reset is what decides whether the run succeeded.
        if (del.reset() != 0) return false;
        ins.set(0, std::string_view(key));
        ins.set(1, std::string_view(value));
        ins.step();
        if (ins.reset() != 0) return false;
    }
    db::query old(conn);
    // Clears rows under keys that this function does not write. Address, translator, recorder and
    // certificate values of a save go to the INI store through WriteIni instead. Rows that are
    // already gone are no error, so a second save passes as well.
    if (old.prepare("delete from enterprise where key in ('addr','addr_for_clients',"
                    "'translator_start_port','translators_count','max_output_bitrate','use_ipv6',"
                    "'record_enabled','record_path','record_mp3','secure_enabled','private_key',"
                    "'certificate')") != 0) {
        return false;
    }
    old.step();
    return old.reset() == 0;
}

// Every stored setting of the document, in the order of the INI file's sections. "0.0.0.0"
// or an empty internal address leaves BindAddress unset: the core then uses the server
// address, as on a fresh installation.
bool WriteIni(IniWriter& ini, const ServerSettingsValues& v) {
    // The same test decides settings_.bindAddress in SaveAdminServerSettings; the two must stay
    // alike, or the running core and the INI store would disagree.
    const bool bindUnset = v.internal_address.empty() || v.internal_address == "0.0.0.0";
    // The && chain stops at the first refused SetString, which has by then undone every earlier
    // change, so the result is all keys or none. A new setting needs a link here, a read in
    // CurrentServerSettings and, if it has an override, an entry in kSavedOverrides. The storage
    // limits are written as text because they are unsigned 64-bit values and are read back as text
    // by GetStorageLimit.
    return ini.SetString("Network", "Address", v.address) &&
           (bindUnset ? ini.Delete("Network", "BindAddress")
                      : ini.SetString("Network", "BindAddress", v.internal_address)) &&
           ini.SetInt("Network", "Port", v.command_port) &&
           ini.SetInt("Network", "UseIPv6", v.use_ipv6 ? 1 : 0) &&
           ini.SetInt("Update", "DisableCheck", v.disable_update_check ? 1 : 0) &&
           ini.SetInt("Translator", "StartPort", v.first_av_port) &&
           ini.SetInt("Translator", "Count", v.translators_count) &&
           ini.SetInt("Translator", "MaxOutputBitrate", v.max_output_bitrate) &&
           ini.SetInt("Recorder", "Enabled", v.record_enabled ? 1 : 0) &&
           ini.SetString("Recorder", "Path", v.record_path) &&
           ini.SetInt("Recorder", "MP3", v.record_mp3 ? 1 : 0) &&
           ini.SetString("Security", "Cert", v.certificate_path) &&
           ini.SetString("Security", "PrivKey", v.private_key_path) &&
           ini.SetString("WebRTC", "BindAddress", v.webrtc_bind_address) &&
           ini.SetString("WebRTC", "AdvertiseAddress", v.webrtc_advertise_address) &&
           ini.SetInt("WebRTC", "PortRangeBegin", v.webrtc_port_range_begin) &&
           ini.SetInt("WebRTC", "PortRangeEnd", v.webrtc_port_range_end) &&
           ini.SetString("Db", "StorageDb", v.storage_db_path) &&
           ini.SetString("Storage", "Type", v.storage_type) &&
           ini.SetString("Storage", "Root", v.storage_root) &&
           ini.SetString("Storage", "MaxObjectSize", std::to_string(v.storage_max_object_size)) &&
           ini.SetString("Storage", "MaxChunkSize", std::to_string(v.storage_max_chunk_size)) &&
           ini.SetString("Storage", "PendingUploadTtlSec",
                         std::to_string(v.storage_pending_upload_ttl_sec)) &&
           ini.SetString("Storage", "OrphanUploadTtlSec",
                         std::to_string(v.storage_orphan_upload_ttl_sec)) &&
           ini.SetInt("Push", "Enabled", v.push_enabled ? 1 : 0) &&
           ini.SetInt("Push", "TTL", v.push_ttl) &&
           ini.SetString("Push", "Subject", v.push_subject) &&
           ini.SetString("Push", "VapidPublicKey", v.push_vapid_public_key) &&
           ini.SetString("Push", "VapidPrivateKey", v.push_vapid_private_key) &&
           ini.SetInt("Mail", "Enabled", v.mail_enabled ? 1 : 0) &&
           ini.SetString("Mail", "Host", v.mail_host) && ini.SetInt("Mail", "Port", v.mail_port) &&
           ini.SetString("Mail", "Security", v.mail_security) &&
           ini.SetInt("Mail", "VerifyTls", v.mail_verify_tls ? 1 : 0) &&
           ini.SetString("Mail", "Username", v.mail_username) &&
           ini.SetString("Mail", "Password", v.mail_password) &&
           ini.SetString("Mail", "FromAddress", v.mail_from_address) &&
           ini.SetString("Mail", "FromName", v.mail_from_name) &&
           ini.SetInt("Mail", "TimeoutSec", v.mail_timeout_sec) &&
           ini.SetInt("Mail", "MaxQueueSize", v.mail_max_queue_size) &&
           ini.SetInt("Mail", "ResetTokenTtlSec", v.mail_reset_token_ttl_sec);
}

// The overrides of every saved key, so that the saved values rule from now on.
constexpr const char* kSavedOverrides[] = {"MV_ADDR",
                                           "MV_BIND_ADDR",
                                           "MV_PORT",
                                           "MV_IPv6",
                                           "MV_DISABLE_UPDATE_CHECK",
                                           "MV_TRANSLATOR_START_PORT",
                                           "MV_TRANSLATORS_COUNT",
                                           "MV_MAX_OUTPUT_BITRATE",
                                           "MV_RECORD_ENABLED",
                                           "MV_RECORD_PATH",
                                           "MV_RECORD_MP3",
                                           "MV_CERT",
                                           "MV_PRIVKEY",
                                           "MV_WEBRTC_BIND_ADDRESS",
                                           "MV_WEBRTC_ADVERTISE_ADDRESS",
                                           "MV_WEBRTC_PORT_RANGE_BEGIN",
                                           "MV_WEBRTC_PORT_RANGE_END",
                                           "MV_STORAGE_TYPE",
                                           "MV_STORAGE_ROOT",
                                           "MV_STORAGE_MAX_OBJECT_SIZE",
                                           "MV_STORAGE_MAX_CHUNK_SIZE",
                                           "MV_STORAGE_PENDING_UPLOAD_TTL_SEC",
                                           "MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC",
                                           "MV_PUSH_ENABLED",
                                           "MV_PUSH_TTL",
                                           "MV_PUSH_SUBJECT",
                                           "MV_PUSH_VAPID_PUBLIC_KEY",
                                           "MV_PUSH_VAPID_PRIVATE_KEY",
                                           "MV_MAIL_ENABLED",
                                           "MV_MAIL_HOST",
                                           "MV_MAIL_PORT",
                                           "MV_MAIL_SECURITY",
                                           "MV_MAIL_VERIFY_TLS",
                                           "MV_MAIL_USERNAME",
                                           "MV_MAIL_PASSWORD",
                                           "MV_MAIL_FROM_ADDRESS",
                                           "MV_MAIL_FROM_NAME",
                                           "MV_MAIL_TIMEOUT_SEC",
                                           "MV_MAIL_MAX_QUEUE_SIZE",
                                           "MV_MAIL_RESET_TOKEN_TTL_SEC"};

// The answer for every database failure; the details go to the error log and not to the
// administrator.
constexpr const char* kNotSaved = "Server settings were not saved";

}  // namespace

// Runs in a fixed order: merge and check the document, write the rows in an open transaction,
// write the INI store, commit, and only then touch the environment, the core's settings and the
// running services. A false return before the commit therefore leaves the running core as it was,
// with the reason in error.
bool Processor::SaveAdminServerSettings(std::string_view settings, std::string& error) {
    // The current values are the base, so a key missing from the document keeps what it has.
    ServerSettingsValues v = CurrentServerSettings();
    // Taken before ApplyServerSettings overwrites v, as this flag is not compared through Settings
    // like the two translator values.
    const bool ipv6Before = v.use_ipv6;
    if (!ApplyServerSettings(settings, v, error)) return false;
    const Settings before = GetSettings();
    // Compared with what the core holds, not with the values shown before. If the core holds port
    // 5060 and an override says 6000, saving an untouched document counts as a change.
    const bool relayChanged = v.first_av_port != before.translatorStartPort ||
                              v.translators_count != before.translatorCount ||
                              v.use_ipv6 != ipv6Before;

    // The database rows and the INI store change together or not at all: the rows are written
    // in a transaction that commits only after the INI store took every value.
    if (mainDbPath_.empty()) {
        error = kNotSaved;
        return false;
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::transaction tr(conn);
    // The order of the tests matters: the rows are written only once the connection is good and
    // the transaction has started, since WriteEnterpriseRows does not commit by itself.
    if (!conn.is_ok() || tr.start() != 0 || !WriteEnterpriseRows(conn, v)) {
        error_->error("Processor::SaveAdminServerSettings :: main database write failed: {0}",
                      conn.get_error_message());
        error = kNotSaved;
        return false;
    }
    IniWriter ini;
    // No Undo is needed here, because the refused SetString has already made it. The commit is not
    // reached, so the rows are not made permanent.
    if (!WriteIni(ini, v)) {
        error = "Setting " + ini.FailedKey() + " cannot be stored in the configuration file";
        return false;
    }
    // The commit comes last because INI changes can be taken back with Undo, while committed rows
    // cannot.
    if (tr.commit() != 0) {
        ini.Undo();
        error_->error("Processor::SaveAdminServerSettings :: main database commit failed: {0}",
                      conn.get_error_message());
        error = kNotSaved;
        return false;
    }
    // An override beats the INI store on reading: with MV_PORT at 8443 and 443 just saved, the
    // next read would still give 8443. Done only after the commit, so a failed save leaves the
    // environment alone.
    for (const char* env : kSavedOverrides) Common::UnsetEnv(env);

    {
        // The lock covers just this block and is released before the services below are called.
        std::unique_lock lock(settingsMutex_);
        settings_.companyName = v.company;
        settings_.serverId = v.server_id;
        settings_.serverAddress = v.address;
        settings_.bindAddress = v.internal_address.empty() || v.internal_address == "0.0.0.0"
                                    ? v.address
                                    : v.internal_address;
        settings_.adminEmail = v.admin_email;
        settings_.allowRegisterOnClient = v.allow_register_on_client;
        settings_.recordEnabled = v.record_enabled;
        // The casts lose nothing: RangeNumbers has held the port to 1..65535, the count to 1..64
        // and the bit rate to 0..100000.
        settings_.translatorStartPort = static_cast<uint16_t>(v.first_av_port);
        settings_.translatorCount = static_cast<uint16_t>(v.translators_count);
        settings_.maxOutputBitrate = static_cast<uint32_t>(v.max_output_bitrate);
        settings_.recordPath = v.record_path;
        settings_.recordMp3 = v.record_mp3;
    }
    // Drops a notice of updates that may already be showing. Allowing the check again does not
    // bring it back here.
    if (v.disable_update_check) vendor_->SetHasUpdates(false);
    // The pool may be absent. It is set up again only when its ports, its size or IPv6 changed, so
    // other saves leave it as it is.
    if (translators_ && relayChanged) {
        translators_->Init(static_cast<uint16_t>(v.translators_count),
                           static_cast<uint16_t>(v.first_av_port), v.use_ipv6);
    }
    // Both calls take no arguments, so they come after the store, the environment and settings_
    // carry the new values.
    mail_->Configure();
    push_->Configure();
    // Only raises the flag; the restart itself does not happen in this method.
    needRestart_.exchange(true);
    system_->info("Server settings saved; restart requested");
    return true;
}

}  // namespace Processor
