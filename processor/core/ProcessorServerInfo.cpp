// The server information document: who this server is and how clients reach it. The full form
// (administrators) adds ports and live WebRTC counts; the public form leaves them out.
#include <nlohmann/json.hpp>
#include <string>

#include "api/ServerInfo.h"
#include "common/JsonParse.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "processor/notify/MailSender.h"
#include "processor/Processor.h"
#include "processor/core/InstalledContent.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/core/VendorService.h"
#include "processor/webrtc/WebRTCServer.h"

namespace Processor {
namespace {

constexpr const char* kSystem = "Linux";

}  // namespace

std::string Processor::GetServerAddress() const { return GetSettings().bindAddress; }

std::string Processor::ConnectHost() const {
    return Common::ReadOr(Common::Settings::kAddress, GetServerAddress());
}

std::string Processor::GetServerInfo(bool full) {
    const Settings s = GetSettings();
    // The description record writes the identity and, in the full form, the ports and counts by
    // its own rules; the front end's additions follow on the parsed document.
    ::API::SERVER_INFO::Command record;
    if (full) {
        const WebRTCServer::Stats stats =
            webrtcServer_ ? webrtcServer_->GetStats() : WebRTCServer::Stats{};
        record = ::API::SERVER_INFO::Command(
            s.companyName, s.serverId, s.serverAddress, s.adminEmail, true,
            static_cast<uint16_t>(Common::Read(Common::Settings::kPort)), s.translatorStartPort,
            media_->Translators().GetCount(), stats.peers, stats.publishers, stats.subscribers,
            stats.audio_peers, stats.video_peers, stats.conferences, Common::kServerVersion,
            kSystem);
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
    const std::string connect =
        port == 443 ? ConnectHost() : ConnectHost() + ":" + std::to_string(port);
    doc["pki_enabled"] = IsPkiActive();
    doc["pki_url"] = "/pki/";
    doc["pki_root_ca_url"] = "/pki/rootCA.crt";
    doc["pki_server_address"] = connect;
    doc["pki_https_url"] = "https://" + connect;
    doc["pki_wss_url"] = "wss://" + connect;
    doc["push_enabled"] = Common::Read(Common::Settings::kPushEnabled);
    doc["push_vapid_public_key"] = Common::Read(Common::Settings::kPushVapidPublicKey);
    const bool mail = mail_ && mail_->Enabled();
    doc["mail_enabled"] = mail;
    doc["password_reset_enabled"] = mail;
    doc["has_updates"] = vendor_ && vendor_->HasUpdates();
    doc["update_url"] = vendor_ ? vendor_->DownloadPageURL() : std::string();
    // A byte that is not UTF-8 (a hand-edited INI, say) becomes U+FFFD instead of failing.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Processor
