#pragma once

// The media area on its own: Processor::Media over real registries with one real relay on a port
// the system chooses, and the WebRTC signalling over a real media bridge and worker-node manager,
// without a running core. The configuration is the test folder's (extra lines as the test
// gives them). The other areas' parts of a logout and a leave are done here as those areas do
// them to the registries, so that tests follow the media side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "processor/can/CanManager.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/media/WSMServer.h"
#include "processor/messaging/BlobManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/webrtc/WebRTCServer.h"
#include "processor/webrtc/WebRTCSignalling.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mvtest {

class MediaAreaFixture : public ::testing::Test {
protected:
    // The address clients are told to send media to.
    static constexpr const char* kMediaAddress = "127.0.0.1";

    // ini: lines added to the test folder's configuration.
    explicit MediaAreaFixture(std::string ini = "") : ini_(std::move(ini)) {}

    void SetUp() override {
        ClearCoreOverrides();
        ASSERT_TRUE(UseCoreIni(dir_, dir_.File("mvserver.conf"), {}, ini_));
        media_ = std::make_unique<Processor::Media>(Processor::Media::Parts{
            clients_, conferences_, blobs_, [] { return std::string(kMediaAddress); }});
        media_->Translators().Init(1, 0, false);  // one relay port the system chooses
        can_ = std::make_unique<Processor::CanManager>();
        webrtc_ = std::make_unique<Processor::WebRTCServer>(can_.get());
        signalling_ =
            std::make_unique<Processor::WebRTCSignalling>(Processor::WebRTCSignalling::Parts{
                clients_, conferences_, *media_, webrtc_.get(), can_.get()});
        // As the core has it: a worker node that registers may bring routes.
        can_->SetNodeRegisteredHandler(
            [this](std::string nodeId, std::string role, std::vector<std::string> capabilities) {
                signalling_->NotifyWSMClientsWebRTCRoutesAvailable(nodeId, role, capabilities);
            });
    }
    // As the core stops: the bridge, then the media bindings and the relays.
    void TearDown() override {
        webrtc_.reset();
        media_->Stop();
        signalling_.reset();
        can_.reset();
        media_.reset();
        ClearCoreOverrides();
        tov::config::use_ini_file(dir_.File("empty.conf"));
    }

    // A logout's part outside the media area: the session leaves its conference, then its entry;
    // then its media is released, as the logon area does.
    void Logout(const Processor::Media::Session& session) {
        if (!conferences_.GetConnectedClientConferenceTag(session).empty()) Leave(session);
        media_->ReleaseSessionMedia(session, clients_.DeleteClient(session));
    }
    // A leave's part outside the media area: the conference entry goes first, then its media is
    // withdrawn, as the conference area does.
    void Leave(const Processor::Media::Session& session) {
        const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
        conferences_.DeleteClient(Processor::ConferenceKey::Tag(tag), session);
        media_->WithdrawConferenceMedia(session);
    }

    LogCapture logs_;  // outlives every object below that logs
    TempDir dir_;
    const std::string ini_;
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    Processor::UserList users_;
    Processor::BlobManager blobs_{clients_, conferences_, users_};
    std::unique_ptr<Processor::Media> media_;
    std::unique_ptr<Processor::CanManager> can_;
    std::unique_ptr<Processor::WebRTCServer> webrtc_;
    std::unique_ptr<Processor::WebRTCSignalling> signalling_;
};

}  // namespace mvtest
