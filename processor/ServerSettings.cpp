/*
 * Merges a submitted JSON document into the current server settings and decides whether the result
 * may be stored. ApplyServerSettings reads the known keys by type, puts back secrets that were
 * left empty, then normalises addresses, ranges numbers and checks mail, push and texts. Numbers
 * out of range are replaced quietly, while missing required values, control characters and
 * climbing paths refuse the document with a message. The values are changed in place as the steps
 * run, so after a refusal the caller must drop them. Nothing is written to a store here.
 */
#include "processor/ServerSettings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/Config.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

// Reading a submitted key: absent or of another JSON type keeps the current value.
void Read(const Json& doc, const char* key, std::string& value) {
    // An empty string is a string and does replace the value; null or a number does not.
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) value = it->get<std::string>();
}
void Read(const Json& doc, const char* key, bool& value) {
    // Only true and false count: a 1 or "true" leaves the flag as it was.
    if (auto it = doc.find(key); it != doc.end() && it->is_boolean()) value = it->get<bool>();
}
void Read(const Json& doc, const char* key, int32_t& value) {
    auto it = doc.find(key);
    // A number with a fraction part, even 443.0, is not an integer in JSON terms here and is
    // ignored.
    if (it == doc.end() || !it->is_number_integer()) return;
    // The low 32 bits, as a signed number.
    value = static_cast<int32_t>(static_cast<uint32_t>(
        it->is_number_unsigned() ? it->get<uint64_t>()
                                 : static_cast<uint64_t>(it->get<int64_t>())));
}
// Only a positive number is taken; zero or less keeps the current value.
void Read(const Json& doc, const char* key, uint64_t& value) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return;
    // The sign is tested in the number's own type first, because -1 read as unsigned would become
    // 18446744073709551615 and pass as positive.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > 0 : it->get<int64_t>() > 0) {
        value = it->get<uint64_t>();
    }
}

// Both ends are allowed. A value outside gives the fallback and not the nearest end: port 70000
// becomes 443, not 65535.
int32_t Range(int32_t value, int32_t low, int32_t high, int32_t fallback) {
    return value >= low && value <= high ? value : fallback;
}

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes of UTF-8 text can be. A text of blanks only becomes empty, so a blank mail host counts as
// missing.
std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Everything up to and including the first "://" goes; empty gives the configured IP.
std::string NormaliseAddress(std::string address) {
    if (const size_t at = address.find("://"); at != std::string::npos) address.erase(0, at + 3);
    if (address.empty()) address = Common::GetEnvConfigString("MV_IP", "Network", "IP", "");
    return address;
}

// A line break inside a value could otherwise begin a new line in the INI file.
bool HasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes above 0x7f could be negative and fall below 0x20, and accented
        // names would be refused.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Judges only the text of the path, not whether it exists. An empty path has no parts and passes,
// which lets optional ones such as the certificate stay unset.
bool IsAcceptablePath(const std::string& path) {
    if (path.size() > 4096) return false;
    for (const auto& part : std::filesystem::path(path)) {
        // Whole parts are compared: "a/../b" is refused, "a..b" is a plain name and passes.
        if (part == "..") return false;
    }
    return true;
}

// The object limit is settled first because the chunk limit is measured against it. Zero can still
// arrive from the stored values, though not from the document.
void RangeStorage(ServerSettingsValues& v) {
    if (v.storage_max_object_size == 0) v.storage_max_object_size = kDefaultMaxObjectSize;
    // A chunk may not be larger than an object: with limits of 1000 and 5000 the chunk limit drops
    // to 1000 or to the default, whichever is smaller.
    if (v.storage_max_chunk_size == 0 || v.storage_max_chunk_size > v.storage_max_object_size) {
        v.storage_max_chunk_size = std::min(v.storage_max_object_size, kDefaultMaxChunkSize);
    }
}

void RangeNumbers(ServerSettingsValues& v) {
    v.command_port = Range(v.command_port, 1, 65535, 443);
    v.first_av_port = Range(v.first_av_port, 1, 65535, 5060);
    v.translators_count = Range(v.translators_count, 1, 64, 1);
    // Compared unsigned: a negative value is out of range.
    if (static_cast<uint32_t>(v.max_output_bitrate) > 100000) v.max_output_bitrate = 0;
    // Settled before the end of the range, which is compared with it.
    v.webrtc_port_range_begin = Range(v.webrtc_port_range_begin, 1, 65535, 43000);
    // An end that is invalid or not above the beginning gives a range of one port: 50000 to 43999
    // becomes 50000 to 50000.
    if (v.webrtc_port_range_end < 1 || v.webrtc_port_range_end > 65535 ||
        v.webrtc_port_range_end <= v.webrtc_port_range_begin) {
        v.webrtc_port_range_end = v.webrtc_port_range_begin;
    }
}

// Returns null when the mail settings can be stored, else a constant message. It also changes v,
// by lowering the case of the security mode and ranging the numbers.
const char* CheckMail(ServerSettingsValues& v) {
    // Lets "STARTTLS" match the lower-case names compared below, and it is the lower-case form
    // that gets saved.
    std::transform(v.mail_security.begin(), v.mail_security.end(), v.mail_security.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The numbers are ranged even with mail switched off, since they are saved either way.
    v.mail_port = Range(v.mail_port, 1, 65535, 587);
    v.mail_timeout_sec = Range(v.mail_timeout_sec, 3, 120, 15);
    v.mail_max_queue_size = Range(v.mail_max_queue_size, 1, 10000, 256);
    v.mail_reset_token_ttl_sec = Range(v.mail_reset_token_ttl_sec, 300, 86400, 1800);
    // With mail off, a half-filled setup may be saved; only the texts are still checked, by
    // CheckTexts.
    if (!v.mail_enabled) return nullptr;
    if (v.mail_host.empty() || !IsValidFromAddress(v.mail_from_address)) {
        return "SMTP relay host and a valid From address are required when Mail is enabled";
    }
    if (v.mail_security != "starttls" && v.mail_security != "tls" && v.mail_security != "none") {
        return "SMTP security must be starttls, tls or none";
    }
    // Secrets left empty were already put back, so this fails only when no password is stored
    // either.
    if (!v.mail_username.empty() && v.mail_password.empty()) {
        return "SMTP password is required when username is set";
    }
    return nullptr;
}

// Texts end up in the INI file, the database and other people's screens: no control
// characters anywhere, and no path that climbs out of its folder.
bool CheckTexts(const ServerSettingsValues& v, std::string& error) {
    // Each name is the JSON key and appears in the error. A new text setting must be listed here
    // to be checked.
    const std::pair<const char*, const std::string*> texts[] = {
        {"company", &v.company},
        {"server_id", &v.server_id},
        {"admin_email", &v.admin_email},
        {"address", &v.address},
        {"internal_address", &v.internal_address},
        {"record_path", &v.record_path},
        {"certificate_path", &v.certificate_path},
        {"private_key_path", &v.private_key_path},
        {"webrtc_bind_address", &v.webrtc_bind_address},
        {"webrtc_advertise_address", &v.webrtc_advertise_address},
        {"storage_db_path", &v.storage_db_path},
        {"storage_type", &v.storage_type},
        {"storage_root", &v.storage_root},
        {"push_subject", &v.push_subject},
        {"push_vapid_public_key", &v.push_vapid_public_key},
        {"push_vapid_private_key", &v.push_vapid_private_key},
        {"mail_host", &v.mail_host},
        {"mail_security", &v.mail_security},
        {"mail_username", &v.mail_username},
        {"mail_password", &v.mail_password},
        {"mail_from_address", &v.mail_from_address},
        {"mail_from_name", &v.mail_from_name},
    };
    // Stops at the first bad text, so one refusal names one setting.
    for (const auto& [key, text] : texts) {
        if (HasControlCharacters(*text)) {
            error = std::string("Setting ") + key + " must not contain control characters";
            return false;
        }
    }
    const std::pair<const char*, const std::string*> paths[] = {
        {"record_path", &v.record_path},           {"certificate_path", &v.certificate_path},
        {"private_key_path", &v.private_key_path}, {"storage_db_path", &v.storage_db_path},
        {"storage_root", &v.storage_root},
    };
    for (const auto& [key, path] : paths) {
        if (!IsAcceptablePath(*path)) {
            error = std::string("Setting ") + key + " is not a valid path";
            return false;
        }
    }
    return true;
}

}  // namespace

// A rough check of form, not of whether the mailbox exists: one "@", something before it, and a
// dot further on.
bool IsValidFromAddress(const std::string& address) {
    if (address.empty() || address.size() > 254) return false;
    // Line breaks and angle brackets would spoil a From header built from the address.
    if (address.find_first_of("\r\n<>") != std::string::npos) return false;
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    if (at + 1 >= address.size()) return false;
    // The search starts one past the first character of the domain: with "@" at 1 it begins at 3,
    // so a dot straight after the "@" does not count.
    const size_t dot = address.find('.', at + 2);
    return dot != std::string::npos;
}

bool ApplyServerSettings(std::string_view document, ServerSettingsValues& v, std::string& error) {
    // The last argument turns off exceptions; broken JSON comes back as a discarded value, tested
    // next.
    const Json doc = Json::parse(document, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "Bad request";
        return false;
    }
    // Both secrets are copied before the loops below can overwrite them with an empty text.
    const std::string currentMailPassword = v.mail_password;
    const std::string currentVapidPrivateKey = v.push_vapid_private_key;
    // Each loop lists fields of one type, and that type picks the Read overload. The first entry
    // spells out std::pair so that the type of the list can be deduced.
    for (auto [key, field] : {std::pair{"company", &v.company},
                              {"server_id", &v.server_id},
                              {"address", &v.address},
                              {"internal_address", &v.internal_address},
                              {"admin_email", &v.admin_email},
                              {"record_path", &v.record_path},
                              {"certificate_path", &v.certificate_path},
                              {"private_key_path", &v.private_key_path},
                              {"webrtc_bind_address", &v.webrtc_bind_address},
                              {"webrtc_advertise_address", &v.webrtc_advertise_address},
                              {"storage_db_path", &v.storage_db_path},
                              {"storage_type", &v.storage_type},
                              {"storage_root", &v.storage_root},
                              {"push_subject", &v.push_subject},
                              {"push_vapid_public_key", &v.push_vapid_public_key},
                              {"push_vapid_private_key", &v.push_vapid_private_key},
                              {"mail_host", &v.mail_host},
                              {"mail_security", &v.mail_security},
                              {"mail_username", &v.mail_username},
                              {"mail_password", &v.mail_password},
                              {"mail_from_address", &v.mail_from_address},
                              {"mail_from_name", &v.mail_from_name}}) {
        Read(doc, key, *field);
    }
    for (auto [key, field] : {std::pair{"allow_register_on_client", &v.allow_register_on_client},
                              {"disable_update_check", &v.disable_update_check},
                              {"use_ipv6", &v.use_ipv6},
                              {"record_enabled", &v.record_enabled},
                              {"record_mp3", &v.record_mp3},
                              {"push_enabled", &v.push_enabled},
                              {"mail_enabled", &v.mail_enabled},
                              {"mail_verify_tls", &v.mail_verify_tls}}) {
        Read(doc, key, *field);
    }
    for (auto [key, field] : {std::pair{"command_port", &v.command_port},
                              {"first_av_port", &v.first_av_port},
                              {"translators_count", &v.translators_count},
                              {"max_output_bitrate", &v.max_output_bitrate},
                              {"webrtc_port_range_begin", &v.webrtc_port_range_begin},
                              {"webrtc_port_range_end", &v.webrtc_port_range_end},
                              {"push_ttl", &v.push_ttl},
                              {"mail_port", &v.mail_port},
                              {"mail_timeout_sec", &v.mail_timeout_sec},
                              {"mail_max_queue_size", &v.mail_max_queue_size},
                              {"mail_reset_token_ttl_sec", &v.mail_reset_token_ttl_sec}}) {
        Read(doc, key, *field);
    }
    for (auto [key, field] :
         {std::pair{"storage_max_object_size", &v.storage_max_object_size},
          {"storage_max_chunk_size", &v.storage_max_chunk_size},
          {"storage_pending_upload_ttl_sec", &v.storage_pending_upload_ttl_sec},
          {"storage_orphan_upload_ttl_sec", &v.storage_orphan_upload_ttl_sec}}) {
        Read(doc, key, *field);
    }
    // Secrets are write-only: an empty value keeps the one stored.
    if (v.mail_password.empty()) v.mail_password = currentMailPassword;
    // It follows that a stored secret can be replaced through this document but not cleared.
    if (v.push_vapid_private_key.empty()) v.push_vapid_private_key = currentVapidPrivateKey;
    // Done before CheckMail looks for empty fields. The password is left as sent, since blanks may
    // belong to it.
    for (std::string* text :
         {&v.mail_host, &v.mail_username, &v.mail_from_address, &v.mail_from_name}) {
        *text = Trim(*text);
    }
    // Judged after the merge: a document without these keys passes when the current values have
    // them.
    if (v.company.empty() || v.server_id.empty()) {
        error = "Company and server id are required";
        return false;
    }
    v.address = NormaliseAddress(v.address);
    v.internal_address = NormaliseAddress(v.internal_address);
    RangeNumbers(v);
    if (v.storage_type.empty()) v.storage_type = "fs";
    if (v.storage_root.empty()) {
        error = "Storage root is required";
        return false;
    }
    RangeStorage(v);
    // From one second to 30 days (30 * 86400 = 2592000); anything else becomes an hour.
    v.push_ttl = Range(v.push_ttl, 1, 2592000, 3600);
    if (v.push_enabled && (v.push_vapid_public_key.empty() || v.push_vapid_private_key.empty())) {
        error = "VAPID public and private keys are required when Push is enabled";
        return false;
    }
    if (const char* mailError = CheckMail(v)) {
        error = mailError;
        return false;
    }
    // Comes last so that it sees the texts as they would be saved, including an address filled in
    // from the configuration.
    return CheckTexts(v, error);
}

}  // namespace Processor
