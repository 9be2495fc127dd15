#include "processor/core/SettingsDocument.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/Config.h"
#include "common/Version.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "common/tov/config.h"
#include "processor/core/DatabasePaths.h"
#include "processor/core/VendorService.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

namespace S = Common::Settings;

// The value's setting, with the value already there as the fallback.
void ReadSetting(ServerSettingsValues& v, const ServerSetting& setting) {
    const auto read = [&v](auto field, const auto* source) {
        using Value = std::remove_reference_t<decltype(v.*field)>;
        // Only the pair that lines up is ever met (checked where the table is made).
        if constexpr (std::is_same_v<decltype(Common::Read(*source)), Value>) {
            if (source != nullptr) v.*field = Common::ReadOr(*source, v.*field);
        }
    };
    std::visit(read, setting.field, setting.source);
}

// Puts a whole set of INI changes into the store, or none: each change remembers what it
// replaced, and a refused value undoes the ones already made.
class IniWriter {
public:
    bool SetString(std::string_view section, std::string_view key, const std::string& value) {
        Remember(section, key);
        if (tov::config::set_string(section, key, value)) return true;
        failedKey_ = std::string(section) + "." + std::string(key);
        Undo();
        return false;
    }
    bool SetInt(std::string_view section, std::string_view key, int64_t value) {
        Remember(section, key);
        tov::config::set_int64(section, key, value);
        return true;
    }
    bool Delete(std::string_view section, std::string_view key) {
        Remember(section, key);
        tov::config::delete_value(section, key);
        return true;
    }
    void Undo() {
        for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
            if (it->value) {
                tov::config::set_string(it->section, it->key, *it->value);
            } else {
                tov::config::delete_value(it->section, it->key);
            }
        }
        old_.clear();
    }
    const std::string& FailedKey() const { return failedKey_; }

    // Each kind of field as the INI file keeps it: flags as 1 or 0, sizes as text.
    bool Set(std::string_view section, std::string_view key, const std::string& value) {
        return SetString(section, key, value);
    }
    bool Set(std::string_view section, std::string_view key, int32_t value) {
        return SetInt(section, key, value);
    }
    bool Set(std::string_view section, std::string_view key, bool value) {
        return SetInt(section, key, value ? 1 : 0);
    }
    bool Set(std::string_view section, std::string_view key, uint64_t value) {
        return SetString(section, key, std::to_string(value));
    }

private:
    struct Old {
        std::string section, key;
        std::optional<std::string> value;
    };
    void Remember(std::string_view section, std::string_view key) {
        // Two different defaults tell an absent key from any stored text.
        const std::string a = tov::config::get_string(section, key, "\x01");
        const std::string b = tov::config::get_string(section, key, "\x02");
        old_.push_back({std::string(section), std::string(key),
                        a == b ? std::optional<std::string>(a) : std::nullopt});
    }
    std::vector<Old> old_;
    std::string failedKey_;
};

}  // namespace

SettingsDocument::SettingsDocument(Parts parts) : parts_(std::move(parts)) {}

ServerSettingsValues SettingsDocument::Current() const {
    const CoreSettings::Values s = parts_.settings.Get();
    ServerSettingsValues v;
    v.company = s.companyName;
    v.server_id = s.serverId;
    v.admin_email = s.adminEmail;
    v.allow_register_on_client = s.allowRegisterOnClient;
    // What a setting is when neither its override nor the INI file gives it, where that is
    // known only at run time; the others fall back to the settings' own defaults.
    v.address = s.serverAddress;
    v.first_av_port = s.translatorStartPort;
    v.translators_count = s.translatorCount;
    v.max_output_bitrate = static_cast<int>(s.maxOutputBitrate);
    v.record_enabled = s.recordEnabled;
    v.record_path = s.recordPath;
    v.record_mp3 = s.recordMp3;
    v.storage_root = GetInstallPath() + "storage";
    for (const ServerSetting& setting : ServerSettingsTable()) ReadSetting(v, setting);
    v.storage_db_path =
        parts_.storageDbPath.empty()
            ? ResolveDatabasePath(Common::Read(S::kStorageDb), Common::Read(S::kMainDb))
            : parts_.storageDbPath;
    return v;
}

std::string SettingsDocument::Get() const {
    const ServerSettingsValues v = Current();
    Json doc = Json::object();  // a sorted map: keys come out in ascending byte order
    for (const ServerSetting& setting : ServerSettingsTable()) {
        if (setting.role == ServerSetting::Role::kSecret) {
            // Secrets are write-only: the document tells only whether one is set.
            const auto field = std::get<std::string ServerSettingsValues::*>(setting.field);
            doc[setting.key] = "";
            doc[std::string(setting.key) + "_set"] = !(v.*field).empty();
            continue;
        }
        std::visit([&](auto field) { doc[setting.key] = v.*field; }, setting.field);
    }
    doc["server_version"] = Common::kServerVersion;
    doc["system"] = "Linux";
    doc["enabled_crypt"] = true;
    // A byte that is not UTF-8 (a hand-edited INI file, say) is shown as U+FFFD instead of
    // making the document unreadable until the file is mended.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The enterprise rows of a save; the caller commits. The first statement's failure.
db::result WriteEnterpriseRows(db::connection& conn, const ServerSettingsValues& v) {
    const std::pair<const char*, std::string> rows[] = {
        {"name", v.company},
        {"id", v.server_id},
        {"email", v.admin_email},
        {"allow_register_on_client", v.allow_register_on_client ? "1" : "0"}};
    db::query del(conn);
    db::query ins(conn);
    del.prepare("delete from enterprise where key = ?");
    ins.prepare("insert into enterprise (key, value) values (?, ?)");
    for (const auto& [key, value] : rows) {
        db::bind(del, key);
        if (db::result r = db::run(del); !r) return r;
        db::bind(ins, key, value);
        if (db::result r = db::run(ins); !r) return r;
    }
    return db::exec(conn,
                    "delete from enterprise where key in ('addr','addr_for_clients',"
                    "'translator_start_port','translators_count','max_output_bitrate','use_ipv6',"
                    "'record_enabled','record_path','record_mp3','secure_enabled','private_key',"
                    "'certificate')");
}

// Every stored setting of the document, in the order of the INI file's sections. "0.0.0.0"
// or an empty internal address leaves BindAddress unset: the core then uses the server
// address, as on a fresh installation.
bool WriteIni(IniWriter& ini, const ServerSettingsValues& v) {
    const ServerSetting::Field bindAddress = &ServerSettingsValues::internal_address;
    const bool bindUnset = v.internal_address.empty() || v.internal_address == "0.0.0.0";
    for (const ServerSetting& setting : ServerSettingsTable()) {
        if (!setting.IsSetting()) continue;
        const Common::SettingName& name = Common::NameOf(setting.source);
        if (setting.field == bindAddress && bindUnset) {
            if (!ini.Delete(name.section, name.key)) return false;
            continue;
        }
        const auto store = [&](auto field) { return ini.Set(name.section, name.key, v.*field); };
        if (!std::visit(store, setting.field)) return false;
    }
    return true;
}

// The core's own settings as a saved document sets them.
void TakeSaved(CoreSettings::Values& s, const ServerSettingsValues& v) {
    s.companyName = v.company;
    s.serverId = v.server_id;
    s.serverAddress = v.address;
    s.bindAddress = v.internal_address.empty() || v.internal_address == "0.0.0.0"
                        ? v.address
                        : v.internal_address;
    s.adminEmail = v.admin_email;
    s.allowRegisterOnClient = v.allow_register_on_client;
    s.recordEnabled = v.record_enabled;
    s.translatorStartPort = static_cast<uint16_t>(v.first_av_port);
    s.translatorCount = static_cast<uint16_t>(v.translators_count);
    s.maxOutputBitrate = static_cast<uint32_t>(v.max_output_bitrate);
    s.recordPath = v.record_path;
    s.recordMp3 = v.record_mp3;
}

// The environment overrides of every stored setting.
void UnsetOverrides() {
    for (const ServerSetting& setting : ServerSettingsTable()) {
        if (!setting.IsSetting()) continue;
        if (const std::string_view env = Common::NameOf(setting.source).env; !env.empty()) {
            Common::UnsetEnv(env);
        }
    }
}

}  // namespace

bool SettingsDocument::Save(std::string_view settings, std::string& error) {
    ServerSettingsValues v = Current();
    const bool ipv6Before = v.use_ipv6;
    error.clear();
    if (!ApplyServerSettings(settings, v, error)) return false;
    const CoreSettings::Values before = parts_.settings.Get();
    const bool relayChanged = v.first_av_port != before.translatorStartPort ||
                              v.translators_count != before.translatorCount ||
                              v.use_ipv6 != ipv6Before;

    // The database rows and the INI file change together or not at all: the rows are written
    // in a transaction that commits only after the INI store took every value and the file
    // was rewritten on disk, so that an answer of done survives a kill.
    if (parts_.mainDbPath.empty()) return false;
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath);
    db::transaction tr(conn);
    db::result written = conn.status();
    if (written) written = tr.start();
    if (written) written = WriteEnterpriseRows(conn, v);
    if (!written) {
        parts_.error.error("Processor::SaveAdminServerSettings :: main database write failed: {0}",
                           written.message());
        return false;
    }
    IniWriter ini;
    if (!WriteIni(ini, v)) {
        error = "Setting " + ini.FailedKey() + " cannot be stored in the configuration file";
        return false;
    }
    if (!tov::config::save()) {
        ini.Undo();
        parts_.error.error(
            "Processor::SaveAdminServerSettings :: configuration file write failed: {0}",
            tov::config::get_error().message);
        return false;
    }
    if (const db::result committed = tr.commit(); !committed) {
        ini.Undo();
        // The file already holds the new values: put the old ones back there too.
        if (!tov::config::save()) {
            parts_.error.error(
                "Processor::SaveAdminServerSettings :: configuration file not restored: {0}",
                tov::config::get_error().message);
        }
        parts_.error.error("Processor::SaveAdminServerSettings :: main database commit failed: {0}",
                           committed.message());
        return false;
    }
    // The saved values rule from now on, not the overrides they came from.
    UnsetOverrides();

    parts_.settings.Update([&v](CoreSettings::Values& s) { TakeSaved(s, v); });
    if (v.disable_update_check) parts_.vendor.SetHasUpdates(false);
    parts_.reconfigure(v, relayChanged);
    parts_.needRestart.exchange(true);
    parts_.system.info("Server settings saved; restart requested");
    return true;
}

}  // namespace Processor
