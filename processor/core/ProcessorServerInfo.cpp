// The server information document and the addresses it names: ServerInfoDocument builds it.
#include "processor/Processor.h"
#include "processor/core/ServerInfoDocument.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/webrtc/WebRTCServer.h"

namespace Processor {

void Processor::MakeServerInfo() {
    serverInfo_ = std::make_unique<ServerInfoDocument>(ServerInfoDocument::Parts{
        settings_, vendor_,
        [this] {
            const WebRTCServer::Stats stats =
                webrtcServer_ ? webrtcServer_->GetStats() : WebRTCServer::Stats{};
            return ServerInfoDocument::LiveCounts{media_->Translators().GetCount(),
                                                  stats.peers,
                                                  stats.publishers,
                                                  stats.subscribers,
                                                  stats.audio_peers,
                                                  stats.video_peers,
                                                  stats.conferences};
        },
        [this] { return IsMailEnabled(); }});
}

std::string Processor::GetServerAddress() const { return GetSettings().bindAddress; }

std::string Processor::ConnectHost() const { return serverInfo_->ConnectHost(); }

std::string Processor::GetServerInfo(bool full) { return serverInfo_->Build(full); }

}  // namespace Processor
