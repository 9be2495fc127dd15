#pragma once

// The directory area on its own: Processor::Directory over real registries, a real main database
// made by the product's own migration (with its base group) in a temporary folder and a real
// password pool, without a running core. The core's settings and grants and the media area's
// calls go to recording stand-ins; tests that need the core's own side use the whole core
// instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Logger.h"
#include "common/WorkQueue.h"
#include "processor/core/MainDbMigration.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/media/Media.h"
#include "processor/messaging/BlobManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "security/Fail2Ban.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace mvtest {

// Stands in for the core's side of the directory: settings start at their defaults and take
// each change the directory hands over, as the core's do; grants are told as they are stored;
// the settings changes are recorded.
class RecordingDirectoryHooks final : public Processor::DirectoryHooks {
public:
    using SettingChange = std::pair<Processor::DirectorySetting, bool>;

    Processor::DirectorySettings Settings() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void SetSetting(Processor::DirectorySetting setting, bool value) override {
        std::lock_guard lock(mutex_);
        changes_.emplace_back(setting, value);
        switch (setting) {
            case Processor::DirectorySetting::UsersSortType:
                settings_.usersSortType = value;
                break;
            case Processor::DirectorySetting::AllowRegisterOnClient:
                settings_.allowRegisterOnClient = value;
                break;
            case Processor::DirectorySetting::ShowNumberOnContactList:
                settings_.showNumberOnContactList = value;
                break;
        }
    }
    uint32_t ClientGrantsOf(uint32_t userGrants) const override { return userGrants; }
    // A setting as the core holds it before the test, not recorded as a change.
    void AllowRegistration() {
        std::lock_guard lock(mutex_);
        settings_.allowRegisterOnClient = true;
    }
    std::vector<SettingChange> SettingChanges() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    Processor::DirectorySettings settings_;  // guarded by mutex_
    std::vector<SettingChange> changes_;     // guarded by mutex_
};

// Stands in for the media area: the media-address requests are recorded, nothing is sent.
class RecordingDirectoryMedia final : public Processor::Media {
public:
    explicit RecordingDirectoryMedia(const Parts& parts) : Media(parts) {}

    void RequestMediaAddresses(const Session& session) override {
        std::lock_guard lock(mutex_);
        mediaRequests_.push_back(session);
    }
    std::vector<Session> MediaRequests() const {
        std::lock_guard lock(mutex_);
        return mediaRequests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Session> mediaRequests_;  // guarded by mutex_
};

class DirectoryAreaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Processor::MainDbMigration(main_, system_, error_).Run());
        area_ = std::make_unique<Processor::Directory>(
            clients_, conferences_, users_, main_,
            Processor::Directory::PasswordChecks{passwordChecks_, passwordCheckShares_, bans_},
            media_, hooks_, system_, error_);
    }
    // Queued password checks end before the directory they call goes.
    void TearDown() override {
        passwordChecks_.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        area_.reset();
    }

    const std::string& Main() const { return main_; }

    LogCapture logs_;  // outlives every object below that logs
    TempDir dir_;
    std::string main_ = dir_.File("main.db");
    std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    Processor::UserList users_;
    Processor::BlobManager blobs_{clients_, conferences_, users_};
    RecordingDirectoryMedia media_{
        Processor::Media::Parts{clients_, conferences_, blobs_, [] { return "127.0.0.1"; }}};
    RecordingDirectoryHooks hooks_;
    // Bans that are never started: no address is refused or counted unless a test starts them.
    Security::Fail2Ban bans_;
    Processor::PasswordCheckShares passwordCheckShares_{64, 32, 16};
    Common::WorkQueue passwordChecks_{"password-check", 2, passwordCheckShares_.places()};
    std::unique_ptr<Processor::Directory> area_;
};

}  // namespace mvtest
