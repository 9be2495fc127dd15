#pragma once

// The conference area on its own: Processor::Conferences over real registries and real SQLite
// files in a temporary folder (the main database made by the product's own migration), without
// a running core. The media area's calls and the core's go to recording stand-ins, since no
// relay or media session exists here; tests that need media use the media area's fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "integration/IntegrationManager.h"
#include "processor/can/CanManager.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/core/MainDbMigration.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/messaging/BlobManager.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "support/DbTestUtil.h"
#include "support/FakeProcessor.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "translator/Proof.h"

namespace mvtest {

// The media area as the conference area meets it here: records the sessions whose conference
// media was withdrawn; offers no relay streams.
class RecordingConferenceMedia final : public Processor::Media {
public:
    explicit RecordingConferenceMedia(const Parts& parts) : Media(parts) {}

    std::string MediaAddress() const override { return "127.0.0.1"; }
    uint32_t NextSsrc() override { return ++ssrc_; }
    Translator::Proof MediaProof(const Session&, uint32_t) const override { return {}; }
    bool KeepSubscription(const Session&, const Session&, uint32_t, uint32_t) override {
        return true;
    }
    void WithdrawConferenceMedia(const Session& session) override {
        std::lock_guard lock(mutex_);
        withdrawn_.push_back(session);
    }

    std::vector<Session> Withdrawn() const {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

private:
    std::atomic<uint32_t> ssrc_{1000};
    mutable std::mutex mutex_;
    std::vector<Session> withdrawn_;
};

// The rest of the core as the conference area meets it here.
class RecordingConferenceHooks final : public Processor::ConferenceHooks {
public:
    void CleanupExpiredStaleCommandSessions() override {}
    bool MoveConferenceState(std::string_view, std::string_view) override { return true; }
    // No directory here: every user may call every other.
    bool MayStartContact(const Processor::Client&, int64_t) override { return true; }
    std::vector<int64_t> MayStartContacts(const Processor::Client&,
                                          const std::vector<int64_t>& to) override {
        return to;
    }
};

// Alice (1001) and Bob (1002) may create conferences (user grant bit 0); Carol (1003) may not.
// Stored in the main database, and held by the user list as a start loads them.
inline void AddAliceBobAndCarol(const std::string& mainDb, Processor::UserList& users) {
    Sql(mainDb,
        "insert into clients (id, name, login, password, number, grants, type) values "
        "(1001, 'Alice', 'alice', 'x', 1, 1, 1), (1002, 'Bob', 'bob', 'x', 2, 1, 1), "
        "(1003, 'Carol', 'carol', 'x', 3, 0, 1)");
    users.AddUser(1001, Proto::MemberType::User, 1, "alice", "", "Alice", {}, 1, 0);
    users.AddUser(1002, Proto::MemberType::User, 2, "bob", "", "Bob", {}, 1, 0);
    users.AddUser(1003, Proto::MemberType::User, 3, "carol", "", "Carol", {}, 0, 0);
}

class ConferenceAreaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Processor::MainDbMigration(main_, system_, error_).Run());
        Sql(history_,
            "create table call_stats (id integer not null primary key autoincrement unique, "
            "conference_tag text not null, client_id integer not null, time_start integer not "
            "null, time_end integer)");
        ASSERT_TRUE(statistics_.Open(dir_.File("stats.db")));
        area_ = std::make_unique<Processor::Conferences>(
            Processor::Conferences::Parts{clients_, conferences_, users_, translators_, statistics_,
                                          integration_, push_, media_, hooks_, main_, history_});
    }
    void TearDown() override { area_.reset(); }

    std::string Main() const { return main_; }

    LogCapture logs_;  // outlives every object below that logs
    TempDir dir_;
    std::string main_ = dir_.File("main.db");
    std::string history_ = dir_.File("history.db");
    std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    Processor::UserList users_;
    Processor::TranslatorPool translators_;
    Processor::ConferenceStatistics statistics_{system_, error_};
    FakeProcessor partnerCore_;  // the partner integration is never started here
    Processor::CanManager canJobs_;  // no worker node connects here
    Integration::IntegrationManager integration_{partnerCore_, canJobs_, conferences_, system_,
                                                 error_};
    Processor::PushNotificationSender push_{system_, error_};
    Processor::BlobManager blobs_{clients_, conferences_, users_};
    RecordingConferenceMedia media_{
        Processor::Media::Parts{clients_, conferences_, blobs_, [] { return "127.0.0.1"; }}};
    RecordingConferenceHooks hooks_;
    std::unique_ptr<Processor::Conferences> area_;
};

}  // namespace mvtest
