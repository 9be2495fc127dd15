#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace Processor {

inline constexpr uint64_t kDefaultMaxObjectSize = 1073741824;
inline constexpr uint64_t kDefaultMaxChunkSize = 4194304;
inline constexpr const char* kDefaultPushSubject = "mailto:admin@example.com";

// Every value of the server settings document, named by its JSON key. The two secrets hold
// their real values here; the document never shows them. A default is also what the setting
// is when neither its override nor the INI file gives it, unless
// Processor::CurrentServerSettings sets another fallback.
struct ServerSettingsValues {
    std::string company;
    std::string server_id;
    std::string admin_email;
    bool allow_register_on_client = true;
    std::string address;
    std::string internal_address;
    int32_t command_port = 443;
    bool use_ipv6 = false;
    bool disable_update_check = false;
    int32_t first_av_port = 5060;
    int32_t translators_count = 1;
    int32_t max_output_bitrate = 0;
    bool record_enabled = false;
    std::string record_path;
    bool record_mp3 = false;
    std::string certificate_path;
    std::string private_key_path;
    std::string webrtc_bind_address;
    std::string webrtc_advertise_address;
    int32_t webrtc_port_range_begin = 43000;
    int32_t webrtc_port_range_end = 43999;
    std::string storage_db_path;
    std::string storage_type;
    std::string storage_root;
    uint64_t storage_max_object_size = kDefaultMaxObjectSize;
    uint64_t storage_max_chunk_size = kDefaultMaxChunkSize;
    uint64_t storage_pending_upload_ttl_sec = 86400;
    uint64_t storage_orphan_upload_ttl_sec = 86400;
    bool push_enabled = false;
    int32_t push_ttl = 3600;
    std::string push_subject;
    std::string push_vapid_public_key;
    std::string push_vapid_private_key;
    bool mail_enabled = false;
    std::string mail_host;
    int32_t mail_port = 587;
    std::string mail_security;
    bool mail_verify_tls = true;
    std::string mail_username;
    std::string mail_password;
    std::string mail_from_address;
    std::string mail_from_name;
    int32_t mail_timeout_sec = 15;
    int32_t mail_max_queue_size = 256;
    int32_t mail_reset_token_ttl_sec = 1800;
};

// One value of the settings document: its key, its field, and where the INI file keeps it.
struct ServerSetting {
    using Field = std::variant<std::string ServerSettingsValues::*, bool ServerSettingsValues::*,
                               int32_t ServerSettingsValues::*, uint64_t ServerSettingsValues::*>;
    enum class Role : uint8_t {
        kValue,
        kPath,    // a file path: it must not climb out of its folder
        kSecret,  // write-only: the document shows "" and whether one is set
    };

    const char* key;  // the document's key
    Field field;
    // The override read before the INI key; null where the value is read elsewhere (the
    // enterprise table, the database paths).
    const char* env = nullptr;
    const char* section = nullptr;  // where the INI file keeps it; null: not in the INI file
    const char* iniKey = nullptr;
    Role role = Role::kValue;
};

// Every setting of the document, in the order of ServerSettingsValues: texts are checked and the
// INI store is written in this order.
std::span<const ServerSetting> ServerSettingsTable();

// A From address a mail relay accepts: 1..254 bytes, no CR, LF, "<" or ">", exactly one "@"
// that is neither first nor last, and a "." from the second character after it on.
bool IsValidFromAddress(const std::string& address);

// Applies a submitted settings document to values (which hold the current settings, so
// absent keys keep them), then checks and normalises the result. False with the reason in
// error when the document is refused; values are then of no use.
bool ApplyServerSettings(std::string_view document, ServerSettingsValues& values,
                         std::string& error);

}  // namespace Processor
