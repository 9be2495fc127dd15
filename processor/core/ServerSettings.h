#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/Settings.h"

namespace Processor {

// Every value of the server settings document, named by its JSON key. The two secrets hold
// their real values here; the document never shows them. The defaults are the settings'
// own, which is what a setting is when neither its override nor the INI file gives it, unless
// SettingsDocument sets a fallback known only at run time.
struct ServerSettingsValues {
    std::string company;
    std::string server_id;
    std::string admin_email;
    bool allow_register_on_client = true;
    std::string address{Common::Settings::kAddress.def};
    std::string internal_address{Common::Settings::kBindAddress.def};
    int32_t command_port = Common::Settings::kPort.def;
    bool use_ipv6 = Common::Settings::kUseIPv6.def;
    bool disable_update_check = Common::Settings::kDisableUpdateCheck.def;
    int32_t first_av_port = Common::Settings::kTranslatorStartPort.def;
    int32_t translators_count = Common::Settings::kTranslatorsCount.def;
    int32_t max_output_bitrate = Common::Settings::kMaxOutputBitrate.def;
    bool record_enabled = Common::Settings::kRecordEnabled.def;
    std::string record_path{Common::Settings::kRecordPath.def};
    bool record_mp3 = Common::Settings::kRecordMp3.def;
    std::string certificate_path{Common::Settings::kCert.def};
    std::string private_key_path{Common::Settings::kPrivKey.def};
    std::string webrtc_bind_address{Common::Settings::kWebRtcBindAddress.def};
    std::string webrtc_advertise_address{Common::Settings::kWebRtcAdvertiseAddress.def};
    int32_t webrtc_port_range_begin = Common::Settings::kWebRtcPortRangeBegin.def;
    int32_t webrtc_port_range_end = Common::Settings::kWebRtcPortRangeEnd.def;
    std::string storage_db_path;
    std::string storage_type{Common::Settings::kStorageType.def};
    std::string storage_root{Common::Settings::kStorageRoot.def};
    uint64_t storage_max_object_size = Common::Settings::kStorageMaxObjectSize.def;
    uint64_t storage_max_chunk_size = Common::Settings::kStorageMaxChunkSize.def;
    uint64_t storage_pending_upload_ttl_sec = Common::Settings::kStoragePendingUploadTtlSec.def;
    uint64_t storage_orphan_upload_ttl_sec = Common::Settings::kStorageOrphanUploadTtlSec.def;
    bool push_enabled = Common::Settings::kPushEnabled.def;
    int32_t push_ttl = Common::Settings::kPushTtl.def;
    std::string push_subject{Common::Settings::kPushSubject.def};
    std::string push_vapid_public_key{Common::Settings::kPushVapidPublicKey.def};
    std::string push_vapid_private_key{Common::Settings::kPushVapidPrivateKey.def};
    bool mail_enabled = Common::Settings::kMailEnabled.def;
    std::string mail_host{Common::Settings::kMailHost.def};
    int32_t mail_port = Common::Settings::kMailPort.def;
    std::string mail_security{Common::Settings::kMailSecurity.def};
    bool mail_verify_tls = Common::Settings::kMailVerifyTls.def;
    std::string mail_username{Common::Settings::kMailUsername.def};
    std::string mail_password{Common::Settings::kMailPassword.def};
    std::string mail_from_address{Common::Settings::kMailFromAddress.def};
    std::string mail_from_name{Common::Settings::kMailFromName.def};
    int32_t mail_timeout_sec = Common::Settings::kMailTimeoutSec.def;
    int32_t mail_max_queue_size = Common::Settings::kMailMaxQueueSize.def;
    int32_t mail_reset_token_ttl_sec = Common::Settings::kMailResetTokenTtlSec.def;
};

// One value of the settings document: its key, its field, and the setting it is read from and
// saved to.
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
    // The setting behind the value, of the field's kind (the alternatives line up); null where
    // the value is kept elsewhere (the enterprise table).
    Common::AnySetting source = static_cast<const Common::TextSetting*>(nullptr);
    Role role = Role::kValue;

    constexpr bool IsSetting() const {
        return std::visit([](const auto* s) { return s != nullptr; }, source);
    }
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
