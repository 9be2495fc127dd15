#include "processor/core/ServerInfoDocument.h"

#include <nlohmann/json.hpp>

#include "api/ServerInfo.h"
#include "common/JsonParse.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "processor/core/CoreSettings.h"
#include "processor/core/InstalledContent.h"
#include "processor/core/VendorService.h"

namespace Processor {

namespace {

constexpr const char* kSystem = "Linux";

}  // namespace

std::string ServerInfoDocument::ConnectHost() const {
    return Common::ReadOr(Common::Settings::kAddress, parts_.settings.Get().bindAddress);
}

std::string ServerInfoDocument::Build(bool full) const {
    const CoreSettings::Values s = parts_.settings.Get();
    // The description record writes the identity and, in the full form, the ports and counts by
    // its own rules; the front end's additions follow on the parsed document.
    ::API::SERVER_INFO::Command record;
    if (full) {
        const LiveCounts live = parts_.liveCounts ? parts_.liveCounts() : LiveCounts{};
        record = ::API::SERVER_INFO::Command(
            s.companyName, s.serverId, s.serverAddress, s.adminEmail, true,
            static_cast<uint16_t>(Common::Read(Common::Settings::kPort)), s.translatorStartPort,
            live.translators, live.peers, live.publishers, live.subscribers, live.audioPeers,
            live.videoPeers, live.conferences, Common::kServerVersion, kSystem);
    } else {
        record = ::API::SERVER_INFO::Command(s.companyName, s.serverId, s.serverAddress,
                                             s.adminEmail, Common::kServerVersion, kSystem);
    }
    const std::string text = record.Serialize();
    nlohmann::json doc;
    if (!Common::ParseJson(text, doc) || !doc.is_object()) return text;
    // The record writes its flag as 1; the document has always carried it as a boolean.
    if (full) doc["enabled_crypt"] = true;
    const int port = Common::Read(Common::Settings::kPort);
    const std::string host = ConnectHost();
    const std::string connect = port == 443 ? host : host + ":" + std::to_string(port);
    doc["pki_enabled"] = IsPkiActive();
    doc["pki_url"] = "/pki/";
    doc["pki_root_ca_url"] = "/pki/rootCA.crt";
    doc["pki_server_address"] = connect;
    doc["pki_https_url"] = "https://" + connect;
    doc["pki_wss_url"] = "wss://" + connect;
    doc["push_enabled"] = Common::Read(Common::Settings::kPushEnabled);
    doc["push_vapid_public_key"] = Common::Read(Common::Settings::kPushVapidPublicKey);
    const bool mail = parts_.mailEnabled && parts_.mailEnabled();
    doc["mail_enabled"] = mail;
    doc["password_reset_enabled"] = mail;
    const VendorService* vendor = parts_.vendor.get();
    doc["has_updates"] = vendor != nullptr && vendor->HasUpdates();
    doc["update_url"] = vendor != nullptr ? vendor->DownloadPageURL() : std::string();
    // A byte that is not UTF-8 (a hand-edited INI, say) becomes U+FFFD instead of failing.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Processor
