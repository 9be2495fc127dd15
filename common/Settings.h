/*
 * Turns one macro table into a constant descriptor per setting and a list of them all. The
 * descriptor's type carries the kind of value, so overload choice fixes at compile time what a
 * read returns. A read passes the descriptor's default to the ReadOr of its kind, which looks at
 * the override first and the INI store second; a write goes to the INI store first and removes the
 * override after. Descriptors are constants, so the state callers share is the environment and the
 * INI store.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// One constant descriptor per setting: its override variable, where the INI file keeps it and
// what it is when neither gives it. Every reader and writer names the descriptor
// (Common::Read(Common::Settings::kPort)), never the texts, so that two places can no longer
// disagree on a key or a default. Reading follows common/Config.h: the override when set and
// not empty, else the INI value, else the default.
namespace Common {

// Where a setting lives. env is the override variable ("MV_*"), empty when there is none.
struct SettingName {
    // Store unsets this variable after writing the INI store, and skips that step when the name is
    // empty. The name need not follow the key: the row for PublicUrl uses MV_SERVER_URL.
    std::string_view env;
    // Part of the setting's identity, since keys repeat across sections: Port stands in Network
    // and in Mail, Enabled in Recorder, Push, Mail and Integration.
    std::string_view section;
    // May differ from the constant's name, as MaxTempConferencesPerUser does from
    // kConferenceMaxTempPerUser. After a change here, reads no longer find a value stored under
    // the old key.
    std::string_view key;
};

// A number: an override is read as strtoll does, and the low 32 bits are kept.
struct IntSetting : SettingName {
    // Has to fit in an int: the rows fill it inside braces, where a constant that does not fit
    // fails to compile. 2592000 fits, while 8589934592 is past 2147483647 and needs a SizeSetting.
    // ReadStored does not look at this value.
    int def;
};
// On or off: stored as 1 or 0, read as "not 0".
struct FlagSetting : SettingName {
    // Goes through the lookup as 1 or 0 and is compared with 0 afterwards, like a stored number.
    // kFail2Ban is true by default, so with nothing set 1 comes back and the flag is on; a stored
    // 0 turns it off, and a stored 2 still reads as on.
    bool def;
};
// A size or a duration beyond 32 bits, stored as text: decimal digits, optionally followed by a
// binary unit (K, M, G, alone or with B or iB: "12MB" is 12 MiB). A value that is none of these
// gives the default, with an "Error" line that says so.
struct SizeSetting : SettingName {
    // A plain number, since it does not go through the text parser: 4194304 here equals "4M" in
    // the file. The letters multiply by powers of 1024 whatever the setting measures, so "1K" for
    // PendingUploadTtlSec means 1024 seconds. Refused texts include "1.5G", "-1", more than 19
    // digits, more than 32 characters, and a number that leaves 64 bits once shifted by its unit.
    uint64_t def;
};
// A value kept as text, such as an address or a path. It is the one kind whose Store can report a
// refusal, so callers have to look at that result.
struct TextSetting : SettingName {
    // Only a view, so the text behind it has to live as long as the descriptor; the rows pass
    // string literals, which last for the whole run. Read returns a std::string, so its callers
    // hold no view into the table.
    std::string_view def;
};

// Any descriptor; the alternatives are in the order of the value kinds of the settings
// document (text, flag, number, size).
using AnySetting =
    std::variant<const TextSetting*, const FlagSetting*, const IntSetting*, const SizeSetting*>;

// Gives the common part of a descriptor of any kind, so code that walks kAll needs no branch per
// kind. The result refers to the descriptor itself, not to a copy. The variant must hold a
// non-null pointer; a default-built AnySetting holds a null TextSetting pointer and must not be
// passed here.
constexpr const SettingName& NameOf(const AnySetting& setting) {
    // The return type is spelled out because std::visit needs the same type from every
    // alternative; without it the lambda would return four different pointer types and the call
    // would not compile.
    return *std::visit([](auto* s) -> const SettingName* { return s; }, setting);
}

// Each Read calls the ReadOr of its kind with s.def, so a change to the lookup belongs in ReadOr
// and reaches both. The string is the caller's own: a later Store does not alter it, and code that
// has to follow changes reads again.
std::string Read(const TextSetting& s);
// The kinds share a base but do not convert into one another, so the descriptor alone picks the
// overload. Moving a row to another kind changes the type that its readers get.
bool Read(const FlagSetting& s);
// No range is applied: a descriptor has no minimum or maximum, and the lookup is told only the
// names and the default. A caller that needs a positive count has to bound the result itself.
int Read(const IntSetting& s);
// Here the default also stands in for a text that cannot be parsed. The error is logged on every
// such read, so a caller in a busy path does better to read once and keep the number.
uint64_t Read(const SizeSetting& s);

// The same with `fallback` in place of the default, for the few places where the unset value is
// known only at run time (the address found at start-up, a folder of the installation, the
// value the core runs with).
std::string ReadOr(const TextSetting& s, std::string_view fallback);
// The fallback is turned into 1 or 0 for the number lookup and back by the test against 0. It
// counts only when neither source gives a value: with 0 stored, a fallback of true still yields
// false.
bool ReadOr(const FlagSetting& s, bool fallback);
// s.def is not consulted at all, so a fallback that differs from it gives this caller another
// unset value than Read gives elsewhere.
int ReadOr(const IntSetting& s, int fallback);
// An override that is not empty decides alone, even when it cannot be parsed. With the override
// "12 apples", "8M" in the INI file and a fallback of 4194304, the answer is 4194304 and not
// 8388608, and the error line names the variable. A key that is absent or empty in the file gives
// the fallback without an error line.
uint64_t ReadOr(const SizeSetting& s, uint64_t fallback);

// The number the INI file holds, ignoring the override and the default; nothing when the key
// is absent or holds no number.
std::optional<int> ReadStored(const IntSetting& s);

// Write the value into the INI store and drop the override, so that later reads get the value
// stored. The text is refused (false, nothing changed, the override kept) when the INI file
// cannot keep it.
bool Store(const TextSetting& s, std::string_view value);
// Stored as 1 or 0 and, unlike for text, with no result to look at. A number passed as value
// becomes a bool first, so Store(kUseIPv6, 2) stores 1.
void Store(const FlagSetting& s, bool value);
// The value goes into the INI store before the override is removed. A reader in between still gets
// the override; in the reverse order it could get the number the store held before. SizeSetting
// has no Store, so a call with one does not compile.
void Store(const IntSetting& s, int value);

namespace Settings {

// Every setting, one row each: kind, name, override variable ("" for none), INI section, INI
// key, default. The rows make the descriptors and the list kAll.
#define MV_SETTINGS(X)                                                                             \
    X(Text, kAddress, "MV_ADDR", "Network", "Address", "")                                         \
    X(Text, kBindAddress, "MV_BIND_ADDR", "Network", "BindAddress", "0.0.0.0")                     \
    X(Int, kPort, "MV_PORT", "Network", "Port", 443)                                               \
    X(Flag, kUseIPv6, "MV_IPv6", "Network", "UseIPv6", false)                                      \
    X(Text, kIP, "MV_IP", "Network", "IP", "")                                                     \
    X(Text, kTrustedProxies, "MV_TRUSTED_PROXIES", "Network", "TrustedProxies", "")                \
    X(Int, kMaxConnections, "MV_MAX_CONNECTIONS", "Network", "MaxConnections", 0)                  \
    X(Int, kMaxConnectionsPerAddress, "MV_MAX_CONNECTIONS_PER_ADDRESS", "Network",                 \
      "MaxConnectionsPerAddress", 256)                                                             \
    X(Int, kReceiveBufferMiB, "MV_RECEIVE_BUFFER_MIB", "Network", "ReceiveBufferMiB", 256)         \
    X(Int, kReceiveBufferPerAddressMiB, "MV_RECEIVE_BUFFER_PER_ADDRESS_MIB", "Network",            \
      "ReceiveBufferPerAddressMiB", 32)                                                            \
    X(Int, kWsLogonTimeoutSeconds, "MV_WS_LOGON_TIMEOUT_SECONDS", "Network",                       \
      "WsLogonTimeoutSeconds", 10)                                                                 \
    X(Int, kSendBufferMiB, "MV_SEND_BUFFER_MIB", "Network", "SendBufferMiB", 256)                  \
    X(Int, kMaxSessionsPerUser, "MV_MAX_SESSIONS_PER_USER", "Network", "MaxSessionsPerUser", 64)   \
    X(Int, kThreads, "MV_THREADS", "System", "Threads", 4)                                         \
    X(Flag, kDisableUpdateCheck, "MV_DISABLE_UPDATE_CHECK", "Update", "DisableCheck", false)       \
    X(Text, kVendorWebService, "MV_VENDOR_WEB_SERVICE", "Update", "VendorWebService", "")          \
    X(Text, kVendorApiService, "MV_VENDOR_API_SERVICE", "Update", "VendorApiService", "")          \
    X(Text, kVendorCAFile, "MV_VENDOR_CA_FILE", "Update", "VendorCAFile", "")                      \
    X(Int, kVendorTimeoutSec, "MV_VENDOR_TIMEOUT_SEC", "Update", "VendorTimeoutSec", 10)           \
    X(Int, kTranslatorStartPort, "MV_TRANSLATOR_START_PORT", "Translator", "StartPort", 5060)      \
    X(Int, kTranslatorsCount, "MV_TRANSLATORS_COUNT", "Translator", "Count", 1)                    \
    X(Int, kMaxOutputBitrate, "MV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate", 0)        \
    X(Int, kTranslatorMaxReceiversPerDevice, "MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE",             \
      "Translator", "MaxReceiversPerDevice", 4096)                                                 \
    X(Flag, kRecordEnabled, "MV_RECORD_ENABLED", "Recorder", "Enabled", false)                     \
    X(Text, kRecordPath, "MV_RECORD_PATH", "Recorder", "Path", "")                                 \
    X(Flag, kRecordMp3, "MV_RECORD_MP3", "Recorder", "MP3", false)                                 \
    X(Text, kCert, "MV_CERT", "Security", "Cert", "")                                              \
    X(Text, kPrivKey, "MV_PRIVKEY", "Security", "PrivKey", "")                                     \
    X(Text, kCerts, "MV_CERTS", "Security", "Certs", "./certs")                                    \
    X(Flag, kAutoGeneratedCert, "", "Security", "AutoGeneratedCert", false)                        \
    X(Flag, kFail2Ban, "MV_FAIL2BAN", "Security", "Fail2Ban", true)                                \
    X(Int, kPasswordCheckQueue, "MV_PASSWORD_CHECK_QUEUE", "Security", "PasswordCheckQueue", 64)   \
    X(Int, kSsoNegotiations, "MV_SSO_NEGOTIATIONS", "Security", "SsoNegotiations", 1024)           \
    X(Int, kSsoNegotiationsPerAddress, "MV_SSO_NEGOTIATIONS_PER_ADDRESS", "Security",              \
      "SsoNegotiationsPerAddress", 16)                                                             \
    X(Int, kGroupPasswordFailuresPerUser, "MV_GROUP_PASSWORD_FAILURES_PER_USER", "Security",      \
      "GroupPasswordFailuresPerUser", 5)                                                           \
    X(Text, kWebRtcBindAddress, "MV_WEBRTC_BIND_ADDRESS", "WebRTC", "BindAddress", "0.0.0.0")      \
    X(Text, kWebRtcAdvertiseAddress, "MV_WEBRTC_ADVERTISE_ADDRESS", "WebRTC", "AdvertiseAddress",  \
      "")                                                                                          \
    X(Int, kWebRtcPortRangeBegin, "MV_WEBRTC_PORT_RANGE_BEGIN", "WebRTC", "PortRangeBegin", 43000) \
    X(Int, kWebRtcPortRangeEnd, "MV_WEBRTC_PORT_RANGE_END", "WebRTC", "PortRangeEnd", 43999)       \
    X(Int, kWebRtcExternalRtcEnabled, "MV_WEBRTC_EXTERNAL_RTC_ENABLED", "WebRTC",                 \
      "ExternalRtcEnabled", 0)                                                                     \
    X(Int, kWebRtcLoops, "MV_WEBRTC_LOOPS", "WebRTC", "Loops", 0)                                  \
    X(Int, kWebRtcNackMaxPerRequest, "MV_WEBRTC_NACK_MAX_PER_REQUEST", "WebRTC",                   \
      "NackMaxPerRequest", 32)                                                                     \
    X(Int, kWebRtcNackMaxPerSecond, "MV_WEBRTC_NACK_MAX_PER_SECOND", "WebRTC",                     \
      "NackMaxPerSecond", 500)                                                                     \
    X(Text, kStorageType, "MV_STORAGE_TYPE", "Storage", "Type", "fs")                              \
    X(Text, kStorageRoot, "MV_STORAGE_ROOT", "Storage", "Root", "")                                \
    X(Size, kStorageMaxObjectSize, "MV_STORAGE_MAX_OBJECT_SIZE", "Storage", "MaxObjectSize",       \
      1073741824)                                                                                  \
    X(Size, kStorageMaxChunkSize, "MV_STORAGE_MAX_CHUNK_SIZE", "Storage", "MaxChunkSize", 4194304) \
    X(Size, kStoragePendingUploadTtlSec, "MV_STORAGE_PENDING_UPLOAD_TTL_SEC", "Storage",           \
      "PendingUploadTtlSec", 86400)                                                                \
    X(Size, kStorageOrphanUploadTtlSec, "MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC", "Storage",             \
      "OrphanUploadTtlSec", 86400)                                                                 \
    X(Int, kStorageMaxPendingUploadsPerUser, "MV_STORAGE_MAX_PENDING_UPLOADS_PER_USER", "Storage", \
      "MaxPendingUploadsPerUser", 32)                                                              \
    X(Size, kStorageMaxPendingUploadBytesPerUser, "MV_STORAGE_MAX_PENDING_UPLOAD_BYTES_PER_USER",  \
      "Storage", "MaxPendingUploadBytesPerUser", 8589934592)                                       \
    X(Int, kStorageMaxStoredObjectsPerUser, "MV_STORAGE_MAX_STORED_OBJECTS_PER_USER", "Storage",   \
      "MaxStoredObjectsPerUser", 10000)                                                            \
    X(Size, kStorageMaxStoredBytesPerUser, "MV_STORAGE_MAX_STORED_BYTES_PER_USER", "Storage",      \
      "MaxStoredBytesPerUser", 4294967296)                                                         \
    X(Int, kMessagingMaxMessageBytes, "MV_MESSAGING_MAX_MESSAGE_BYTES", "Messaging",              \
      "MaxMessageBytes", 1048576)                                                                  \
    X(Int, kMessagingLoadMaxRows, "MV_MESSAGING_LOAD_MAX_ROWS", "Messaging", "LoadMaxRows", 5000)  \
    X(Int, kMessagingLoadMaxBytes, "MV_MESSAGING_LOAD_MAX_BYTES", "Messaging", "LoadMaxBytes",     \
      4194304)                                                                                     \
    X(Int, kDirectoryMaxAvatarBytes, "MV_DIRECTORY_MAX_AVATAR_BYTES", "Directory",                \
      "MaxAvatarBytes", 524288)                                                                    \
    X(Int, kDirectoryProfileEditsPerMinute, "MV_DIRECTORY_PROFILE_EDITS_PER_MINUTE", "Directory",  \
      "ProfileEditsPerMinute", 10)                                                                 \
    X(Int, kConferenceMaxTempPerUser, "MV_CONFERENCE_MAX_TEMP_PER_USER", "Conference",             \
      "MaxTempConferencesPerUser", 16)                                                             \
    X(Int, kConferenceTempIdleSec, "MV_CONFERENCE_TEMP_IDLE_SEC", "Conference",                    \
      "TempIdleSec", 600)                                                                          \
    X(Int, kConferenceMaxPerUser, "MV_CONFERENCE_MAX_PER_USER", "Conference",                     \
      "MaxConferencesPerUser", 64)                                                                 \
    X(Int, kConferenceMaxScheduleEntries, "MV_CONFERENCE_MAX_SCHEDULE_ENTRIES", "Conference",      \
      "MaxScheduleEntries", 100)                                                                   \
    X(Int, kConferenceMaxMembers, "MV_CONFERENCE_MAX_MEMBERS", "Conference",                       \
      "MaxConferenceMembers", 5000)                                                                \
    X(Int, kConferenceListWindowMs, "MV_CONFERENCE_LIST_WINDOW_MS", "Conference",                  \
      "ListWindowMs", 1000)                                                                        \
    X(Int, kConferenceListRequestsPerMinute, "MV_CONFERENCE_LIST_REQUESTS_PER_MINUTE",             \
      "Conference", "ListRequestsPerMinute", 30)                                                   \
    X(Int, kConferenceJoinsPerMinute, "MV_CONFERENCE_JOINS_PER_MINUTE", "Conference",              \
      "JoinsPerMinute", 60)                                                                        \
    X(Int, kMaxTagBytes, "MV_MAX_TAG_BYTES", "System",                                             \
      "MaxTagBytes", 128)                                                                          \
    X(Int, kMaxNameBytes, "MV_MAX_NAME_BYTES", "System",                                           \
      "MaxNameBytes", 256)                                                                         \
    X(Int, kMaxProfileFieldBytes, "MV_MAX_PROFILE_FIELD_BYTES", "System",                          \
      "MaxProfileFieldBytes", 1024)                                                                \
    X(Int, kMaxUserRecordBytes, "MV_MAX_USER_RECORD_BYTES", "System",                              \
      "MaxUserRecordBytes", 4096)                                                                  \
    X(Flag, kPushEnabled, "MV_PUSH_ENABLED", "Push", "Enabled", false)                             \
    X(Int, kPushTtl, "MV_PUSH_TTL", "Push", "TTL", 3600)                                           \
    X(Text, kPushSubject, "MV_PUSH_SUBJECT", "Push", "Subject", "mailto:admin@example.com")        \
    X(Text, kPushVapidPublicKey, "MV_PUSH_VAPID_PUBLIC_KEY", "Push", "VapidPublicKey", "")         \
    X(Text, kPushVapidPrivateKey, "MV_PUSH_VAPID_PRIVATE_KEY", "Push", "VapidPrivateKey", "")      \
    X(Int, kPushMaxQueueSize, "MV_PUSH_MAX_QUEUE_SIZE", "Push", "MaxQueueSize", 4096)              \
    X(Flag, kPushAllowLoopback, "MV_PUSH_ALLOW_LOOPBACK", "Push", "AllowLoopback", false)          \
    X(Flag, kMailEnabled, "MV_MAIL_ENABLED", "Mail", "Enabled", false)                             \
    X(Text, kMailHost, "MV_MAIL_HOST", "Mail", "Host", "")                                         \
    X(Int, kMailPort, "MV_MAIL_PORT", "Mail", "Port", 587)                                         \
    X(Text, kMailSecurity, "MV_MAIL_SECURITY", "Mail", "Security", "starttls")                     \
    X(Flag, kMailVerifyTls, "MV_MAIL_VERIFY_TLS", "Mail", "VerifyTls", true)                       \
    X(Text, kMailUsername, "MV_MAIL_USERNAME", "Mail", "Username", "")                             \
    X(Text, kMailPassword, "MV_MAIL_PASSWORD", "Mail", "Password", "")                             \
    X(Text, kMailFromAddress, "MV_MAIL_FROM_ADDRESS", "Mail", "FromAddress", "")                   \
    X(Text, kMailFromName, "MV_MAIL_FROM_NAME", "Mail", "FromName", "Meridvolta")                  \
    X(Int, kMailTimeoutSec, "MV_MAIL_TIMEOUT_SEC", "Mail", "TimeoutSec", 15)                       \
    X(Int, kMailMaxQueueSize, "MV_MAIL_MAX_QUEUE_SIZE", "Mail", "MaxQueueSize", 256)               \
    X(Flag, kMailAllowPlainAuth, "MV_MAIL_ALLOW_PLAIN_AUTH", "Mail", "AllowPlainAuth", false)      \
    X(Int, kMailResetTokenTtlSec, "MV_MAIL_RESET_TOKEN_TTL_SEC", "Mail", "ResetTokenTtlSec", 1800) \
    X(Text, kCanServiceToken, "MV_CAN_SERVICE_TOKEN", "CAN", "ServiceToken", "")                   \
    X(Int, kCanMaxJobs, "MV_CAN_MAX_JOBS", "CAN", "MaxJobs", 1000)                                 \
    X(Int, kCanMaxStatsJobs, "MV_CAN_MAX_STATS_JOBS", "CAN", "MaxStatsJobs", 100)                  \
    X(Int, kCanMaxEventsPerJob, "MV_CAN_MAX_EVENTS_PER_JOB", "CAN", "MaxEventsPerJob", 100)        \
    X(Int, kCanFinishedJobTtlSec, "MV_CAN_FINISHED_JOB_TTL_SEC", "CAN", "FinishedJobTtlSec", 3600) \
    X(Int, kCanPendingJobTtlSec, "MV_CAN_PENDING_JOB_TTL_SEC", "CAN", "PendingJobTtlSec", 3600)    \
    X(Int, kCanRtcOfferTimeoutMs, "MV_CAN_RTC_OFFER_TIMEOUT_MS", "CAN", "RtcOfferTimeoutMs", 5000) \
    X(Int, kCanMaxIceCandidatesPerEndpoint, "MV_CAN_MAX_ICE_CANDIDATES_PER_ENDPOINT", "CAN",       \
      "MaxIceCandidatesPerEndpoint", 64)                                                           \
    X(Int, kCanMaxRtcJobs, "MV_CAN_MAX_RTC_JOBS", "CAN", "MaxRtcJobs", 500)                        \
    X(Text, kJwtSecret, "MV_JWT_SECRET", "Auth", "JwtSecret", "")                                  \
    X(Int, kJwtTtlSec, "MV_JWT_TTL_SEC", "Auth", "JwtTtlSec", 604800)                              \
    X(Int, kRefreshTtlSec, "MV_REFRESH_TTL_SEC", "Auth", "RefreshTtlSec", 2592000)                 \
    X(Flag, kIntegrationEnabled, "MV_INTEGRATION_ENABLED", "Integration", "Enabled", false)        \
    X(Text, kIntegrationPublicUrl, "MV_SERVER_URL", "Integration", "PublicUrl", "")                \
    /* For tests only: webhooks may go to loopback and the documentation networks. */          \
    X(Flag, kWebhookAllowTestNetworks, "MV_WEBHOOK_ALLOW_TEST_NETWORKS", "Integration",            \
      "WebhookAllowTestNetworks", false)                                                           \
    X(Int, kWebhookPollMs, "MV_WEBHOOK_POLL_MS", "Integration", "WebhookPollMs", 2000)           \
    X(Text, kInstallPath, "", "User", "InstallPath", "/opt/Meridvolta/Server/")                    \
    X(Int, kInstalled, "", "User", "Installed", 1)                                                 \
    X(Flag, kDowngradeClients, "MV_DOWNGRADECLIENTS", "User", "DowngradeClients", false)           \
    X(Flag, kLogOnlyConsole, "", "User", "LogOnlyConsole", false)                                  \
    X(Text, kLogFilePath, "", "User", "LogFilePath", "/var/log/mvserver")                          \
    X(Int, kLogLevel, "MV_LOGLEVEL", "User", "LogLevel", 5)                                        \
    X(Int, kLogSourceBurst, "MV_LOG_SOURCE_BURST", "User", "LogSourceBurst", 10)                   \
    X(Int, kLogSourceWindowSec, "MV_LOG_SOURCE_WINDOW_SEC", "User", "LogSourceWindowSec", 10)      \
    X(Int, kLogLinesPerSecond, "MV_LOG_LINES_PER_SECOND", "User", "LogLinesPerSecond", 100)        \
    X(Text, kMainDb, "", "Db", "MainDb", "main.db")                                                \
    X(Text, kSecurityDb, "", "Db", "SecurityDb", "security.db")                                    \
    X(Text, kStorageDb, "", "Db", "StorageDb", "storage.db")                                       \
    X(Text, kHistoryDb, "", "Db", "HistoryDb", "history.db")                                       \
    X(Text, kRecordsDb, "", "Db", "RecordsDb", "records.db")                                       \
    X(Text, kStatisticsDb, "", "Db", "StatisticsDb", "stats.db")                                   \
    X(Text, kAPIDb, "", "Db", "APIDb", "api.db")                                                   \
    X(Text, kIntegrationDb, "MV_INTEGRATION_DB", "Db", "IntegrationDb", "integration.db")

// Pastes the row's kind onto Setting, fills the base in the inner braces and puts the default
// after it: kPort becomes an IntSetting{{"MV_PORT", "Network", "Port"}, 443}. A new kind needs a
// struct of the matching name, a Read overload and an alternative in AnySetting. Being inline,
// each descriptor is one object for the whole program, so the addresses in kAll are the same in
// every source file.
#define MV_SETTING_DESCRIPTOR(kind, name, env, section, key, def) \
    inline constexpr kind##Setting name{{env, section, key}, def};
// Has to come before kAll, which takes the addresses of the objects defined here. Both come from
// the same rows, so a new row gets its descriptor and its list entry together, in table order. A
// constant's name used twice fails to compile; a repeated variable or key does not.
MV_SETTINGS(MV_SETTING_DESCRIPTOR)
#undef MV_SETTING_DESCRIPTOR

// Every descriptor above, for checks over all of them.
#define MV_SETTING_ENTRY(kind, name, ...) AnySetting{&name},
inline constexpr AnySetting kAll[] = {MV_SETTINGS(MV_SETTING_ENTRY)};
#undef MV_SETTING_ENTRY

#undef MV_SETTINGS

}  // namespace Settings
}  // namespace Common
