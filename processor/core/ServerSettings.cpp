/*
 * Turns a submitted JSON settings document into a normalised and checked ServerSettingsValues. One
 * table ties each JSON key to its field, its stored setting and its role; the reading and text
 * checks here walk it, and so does SettingsDocument when it loads, shows and stores the values.
 * ApplyServerSettings lays the submitted keys over the current values, puts blank secrets back,
 * then normalises and checks group by group. Numbers out of range are silently replaced, while
 * missing required texts, undecodable keys, mail mistakes and unacceptable texts refuse the
 * document with a reason. Nothing is stored here: SettingsDocument::Save does that after a true
 * result.
 */
#include "processor/core/ServerSettings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/Crypto.h"
#include "common/JsonParse.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

using V = ServerSettingsValues;
using Role = ServerSetting::Role;

namespace S = Common::Settings;

// A field takes part only through its row: without one it is not read from a submitted document,
// shown by SettingsDocument::Get or written to the INI store. The role matters too: kPath brings
// the ".." check in CheckTexts, and kSecret keeps the value out of the shown document.
constexpr ServerSetting kSettings[] = {
    {"company", &V::company},
    {"server_id", &V::server_id},
    {"admin_email", &V::admin_email},
    {"allow_register_on_client", &V::allow_register_on_client,
     static_cast<const Common::FlagSetting*>(nullptr)},
    {"address", &V::address, &S::kAddress},
    {"internal_address", &V::internal_address, &S::kBindAddress},
    {"command_port", &V::command_port, &S::kPort},
    {"use_ipv6", &V::use_ipv6, &S::kUseIPv6},
    {"disable_update_check", &V::disable_update_check, &S::kDisableUpdateCheck},
    {"first_av_port", &V::first_av_port, &S::kTranslatorStartPort},
    {"translators_count", &V::translators_count, &S::kTranslatorsCount},
    {"max_output_bitrate", &V::max_output_bitrate, &S::kMaxOutputBitrate},
    {"record_enabled", &V::record_enabled, &S::kRecordEnabled},
    {"record_path", &V::record_path, &S::kRecordPath, Role::kPath},
    {"record_mp3", &V::record_mp3, &S::kRecordMp3},
    {"certificate_path", &V::certificate_path, &S::kCert, Role::kPath},
    {"private_key_path", &V::private_key_path, &S::kPrivKey, Role::kPath},
    {"webrtc_bind_address", &V::webrtc_bind_address, &S::kWebRtcBindAddress},
    {"webrtc_advertise_address", &V::webrtc_advertise_address, &S::kWebRtcAdvertiseAddress},
    {"webrtc_port_range_begin", &V::webrtc_port_range_begin, &S::kWebRtcPortRangeBegin},
    {"webrtc_port_range_end", &V::webrtc_port_range_end, &S::kWebRtcPortRangeEnd},
    {"storage_db_path", &V::storage_db_path, &S::kStorageDb, Role::kPath},
    {"storage_type", &V::storage_type, &S::kStorageType},
    {"storage_root", &V::storage_root, &S::kStorageRoot, Role::kPath},
    {"storage_max_object_size", &V::storage_max_object_size, &S::kStorageMaxObjectSize},
    {"storage_max_chunk_size", &V::storage_max_chunk_size, &S::kStorageMaxChunkSize},
    {"storage_pending_upload_ttl_sec", &V::storage_pending_upload_ttl_sec,
     &S::kStoragePendingUploadTtlSec},
    {"storage_orphan_upload_ttl_sec", &V::storage_orphan_upload_ttl_sec,
     &S::kStorageOrphanUploadTtlSec},
    {"push_enabled", &V::push_enabled, &S::kPushEnabled},
    {"push_ttl", &V::push_ttl, &S::kPushTtl},
    {"push_subject", &V::push_subject, &S::kPushSubject},
    {"push_vapid_public_key", &V::push_vapid_public_key, &S::kPushVapidPublicKey},
    {"push_vapid_private_key", &V::push_vapid_private_key, &S::kPushVapidPrivateKey, Role::kSecret},
    {"mail_enabled", &V::mail_enabled, &S::kMailEnabled},
    {"mail_host", &V::mail_host, &S::kMailHost},
    {"mail_port", &V::mail_port, &S::kMailPort},
    {"mail_security", &V::mail_security, &S::kMailSecurity},
    {"mail_verify_tls", &V::mail_verify_tls, &S::kMailVerifyTls},
    {"mail_username", &V::mail_username, &S::kMailUsername},
    {"mail_password", &V::mail_password, &S::kMailPassword, Role::kSecret},
    {"mail_from_address", &V::mail_from_address, &S::kMailFromAddress},
    {"mail_from_name", &V::mail_from_name, &S::kMailFromName},
    {"mail_timeout_sec", &V::mail_timeout_sec, &S::kMailTimeoutSec},
    {"mail_max_queue_size", &V::mail_max_queue_size, &S::kMailMaxQueueSize},
    {"mail_reset_token_ttl_sec", &V::mail_reset_token_ttl_sec, &S::kMailResetTokenTtlSec},
};

// A value is read and saved as a setting of its own kind: text, flag, number or size. (Rows
// kept elsewhere name a null setting of their field's kind, so every row lines up; comparing
// addresses with null here is no constant expression in sanitizer builds.)
constexpr bool KindsLineUp() {
    for (const ServerSetting& setting : kSettings) {
        // Both variants list their kinds in the same order, so equal indexes mean equal kinds. A
        // bool field (index 1) beside a text setting (index 0) stops the build; without this,
        // ReadSetting would skip such a row without a word.
        if (setting.source.index() != setting.field.index()) return false;
    }
    return true;
}
static_assert(KindsLineUp(), "a value of the settings document reads a setting of another kind");

// Reading a submitted key: absent or of another JSON type keeps the current value.
void Read(const Json& doc, const char* key, std::string& value) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) value = it->get<std::string>();
}
// Only JSON true and false count; 1 or "true" leaves the flag as it was.
void Read(const Json& doc, const char* key, bool& value) {
    if (auto it = doc.find(key); it != doc.end() && it->is_boolean()) value = it->get<bool>();
}
void Read(const Json& doc, const char* key, int32_t& value) {
    auto it = doc.find(key);
    // Holds for signed and unsigned integers but not for 80.0, which JSON parses as a float. A
    // number too wide for the field is cut, not refused: 4294967295 becomes -1, which the range
    // checks then replace for a field such as command_port.
    if (it == doc.end() || !it->is_number_integer()) return;
    // The low 32 bits, as a signed number.
    value = static_cast<int32_t>(static_cast<uint32_t>(
        it->is_number_unsigned() ? it->get<uint64_t>()
                                 : static_cast<uint64_t>(it->get<int64_t>())));
}
void Read(const Json& doc, const char* key, uint64_t& value) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return;
    // The sign is tested in the number's own type, because -5 read as uint64_t would pass as a
    // huge size. Zero and negative numbers keep the current value.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > 0 : it->get<int64_t>() > 0) {
        value = it->get<uint64_t>();
    }
}

// Both bounds are allowed, and a value outside them gives the fallback, not the nearest bound:
// port 70000 becomes the default port, not 65535.
int32_t Range(int32_t value, int32_t low, int32_t high, int32_t fallback) {
    return value >= low && value <= high ? value : fallback;
}

// Text of blanks alone ends with b equal to e and gives an empty string, so later emptiness checks
// catch it. The casts are needed because std::isspace is undefined for a negative char.
std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Everything up to and including the first "://" goes; empty gives the configured IP.
std::string NormaliseAddress(std::string address) {
    if (const size_t at = address.find("://"); at != std::string::npos) address.erase(0, at + 3);
    if (address.empty()) address = Common::Read(S::kIP);
    return address;
}

// Bytes are compared unsigned so that UTF-8 letters, 0x80 and up, pass; as signed chars they would
// be negative and count as below 0x20. Tabs and line breaks are refused too.
bool HasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Compares whole path components, so "a/../b" is refused but "a..b" passes. Empty and absolute
// paths are accepted.
bool IsAcceptablePath(const std::string& path) {
    if (path.size() > 4096) return false;
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

void RangeStorage(ServerSettingsValues& v) {
    if (v.storage_max_object_size == 0) v.storage_max_object_size = S::kStorageMaxObjectSize.def;
    // The object size must be settled first, since it caps the chunk size. With objects limited to
    // 1000 bytes, a chunk size of 5000 becomes the smaller of 1000 and the default chunk size.
    if (v.storage_max_chunk_size == 0 || v.storage_max_chunk_size > v.storage_max_object_size) {
        v.storage_max_chunk_size = std::min(v.storage_max_object_size, S::kStorageMaxChunkSize.def);
    }
}

void RangeNumbers(ServerSettingsValues& v) {
    v.command_port = Range(v.command_port, 1, 65535, S::kPort.def);
    v.first_av_port = Range(v.first_av_port, 1, 65535, S::kTranslatorStartPort.def);
    v.translators_count = Range(v.translators_count, 1, 64, S::kTranslatorsCount.def);
    // Compared unsigned: a negative value is out of range.
    if (static_cast<uint32_t>(v.max_output_bitrate) > 100000) {
        v.max_output_bitrate = S::kMaxOutputBitrate.def;
    }
    // The start is settled before the end is compared with it, as a replaced start can change the
    // outcome.
    v.webrtc_port_range_begin =
        Range(v.webrtc_port_range_begin, 1, 65535, S::kWebRtcPortRangeBegin.def);
    // An end not above the start shrinks the range to one port: 50000 to 40000 becomes 50000 to
    // 50000.
    if (v.webrtc_port_range_end < 1 || v.webrtc_port_range_end > 65535 ||
        v.webrtc_port_range_end <= v.webrtc_port_range_begin) {
        v.webrtc_port_range_end = v.webrtc_port_range_begin;
    }
}

// Returns null when the mail settings are acceptable, else the reason as a string literal the
// caller need not free. It also changes v: the security mode is lowercased, so "STARTTLS" is
// accepted, and the numbers are ranged.
const char* CheckMail(ServerSettingsValues& v) {
    std::transform(v.mail_security.begin(), v.mail_security.end(), v.mail_security.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    v.mail_port = Range(v.mail_port, 1, 65535, S::kMailPort.def);
    v.mail_timeout_sec = Range(v.mail_timeout_sec, 3, 120, S::kMailTimeoutSec.def);
    v.mail_max_queue_size = Range(v.mail_max_queue_size, 1, 10000, S::kMailMaxQueueSize.def);
    v.mail_reset_token_ttl_sec =
        Range(v.mail_reset_token_ttl_sec, 300, 86400, S::kMailResetTokenTtlSec.def);
    // With mail off, an incomplete relay setup can still be saved; the lowercasing and ranging
    // above apply either way.
    if (!v.mail_enabled) return nullptr;
    if (v.mail_host.empty() || !IsValidFromAddress(v.mail_from_address)) {
        return "SMTP relay host and a valid From address are required when Mail is enabled";
    }
    if (v.mail_security != "starttls" && v.mail_security != "tls" && v.mail_security != "none") {
        return "SMTP security must be starttls, tls or none";
    }
    // The stored password has already replaced a blank one by now, so empty here means that none
    // was submitted or stored.
    if (!v.mail_username.empty() && v.mail_password.empty()) {
        return "SMTP password is required when username is set";
    }
    return nullptr;
}

// Texts end up in the INI file, the database and other people's screens: no control
// characters anywhere, and no path that climbs out of its folder.
bool CheckTexts(const ServerSettingsValues& v, std::string& error) {
    for (const ServerSetting& setting : kSettings) {
        // Null for flags, numbers and sizes, which hold no text to check.
        const auto* field = std::get_if<std::string V::*>(&setting.field);
        if (field != nullptr && HasControlCharacters(v.**field)) {
            error = std::string("Setting ") + setting.key + " must not contain control characters";
            return false;
        }
    }
    for (const ServerSetting& setting : kSettings) {
        // std::get throws if the field is not text, so kPath belongs only on string rows; the
        // compile-time check does not cover roles.
        if (setting.role == Role::kPath &&
            !IsAcceptablePath(v.*std::get<std::string V::*>(setting.field))) {
            error = std::string("Setting ") + setting.key + " is not a valid path";
            return false;
        }
    }
    return true;
}

}  // namespace

// The span views a constant table with static lifetime, so callers may keep it.
std::span<const ServerSetting> ServerSettingsTable() { return kSettings; }

bool IsValidFromAddress(const std::string& address) {
    if (address.empty() || address.size() > 254) return false;
    if (address.find_first_of("\r\n<>") != std::string::npos) return false;
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    if (at + 1 >= address.size()) return false;
    const size_t dot = address.find('.', at + 2);
    return dot != std::string::npos;
}

bool ApplyServerSettings(std::string_view document, ServerSettingsValues& v, std::string& error) {
    Json doc;
    if (!Common::ParseJson(document, doc) || !doc.is_object()) {
        error = "Bad request";
        return false;
    }
    // These copies must be taken before the loop below overwrites the fields. The two secrets are
    // put back from theirs; the public key's copy only tells whether it changed.
    const std::string currentMailPassword = v.mail_password;
    const std::string currentVapidPrivateKey = v.push_vapid_private_key;
    const std::string currentVapidPublicKey = v.push_vapid_public_key;
    for (const ServerSetting& setting : kSettings) {
        // The field's type picks the Read overload, so a new kind of field needs its own overload.
        std::visit([&](auto field) { Read(doc, setting.key, v.*field); }, setting.field);
    }
    // Secrets are write-only: an empty value keeps the one stored.
    if (v.mail_password.empty()) v.mail_password = currentMailPassword;
    const bool newPrivateKey = !v.push_vapid_private_key.empty();
    if (!newPrivateKey) v.push_vapid_private_key = currentVapidPrivateKey;
    // Trimmed before CheckMail, so a host of blanks counts as missing. The password is left
    // exactly as submitted.
    for (std::string* text :
         {&v.mail_host, &v.mail_username, &v.mail_from_address, &v.mail_from_name}) {
        *text = Trim(*text);
    }
    if (v.company.empty() || v.server_id.empty()) {
        error = "Company and server id are required";
        return false;
    }
    v.address = NormaliseAddress(v.address);
    v.internal_address = NormaliseAddress(v.internal_address);
    RangeNumbers(v);
    if (v.storage_type.empty()) v.storage_type = S::kStorageType.def;
    if (v.storage_root.empty()) {
        error = "Storage root is required";
        return false;
    }
    RangeStorage(v);
    v.push_ttl = Range(v.push_ttl, 1, 2592000, S::kPushTtl.def);
    // Runs after the stored private key is back, so leaving that key blank fails only when none is
    // stored.
    if (v.push_enabled && (v.push_vapid_public_key.empty() || v.push_vapid_private_key.empty())) {
        error = "VAPID public and private keys are required when Push is enabled";
        return false;
    }
    // A key given now must decode as the push sender reads it (one kept from before, as from
    // the configuration file, is the sender's to judge when it starts).
    if ((newPrivateKey && !Common::Base64DecodeLenient(v.push_vapid_private_key)) ||
        (v.push_vapid_public_key != currentVapidPublicKey &&
         !Common::Base64DecodeLenient(v.push_vapid_public_key))) {
        error = "VAPID keys must be Base64 or Base64url text";
        return false;
    }
    if (const char* mailError = CheckMail(v)) {
        error = mailError;
        return false;
    }
    // Comes last to judge the texts as they will be saved: a line break at the end of mail_host
    // has been trimmed by now and does no harm. Values kept from the current settings are checked
    // as well, so one of those can also refuse the document.
    return CheckTexts(v, error);
}

}  // namespace Processor
