#pragma once

// The logon area on its own: Processor::Logon over real registries, a real password pool and
// address bans, and real SQLite files in a temporary folder (the main database made by the
// product's own migration, the security database made by the bans), without a running core.
// What the area asks of the rest of the core goes to a recording stand-in; tests that need the
// core's own timers or its start-up use the whole core instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Logger.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "processor/core/MainDbMigration.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/directory/GroupTree.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/media/Media.h"
#include "processor/messaging/BlobManager.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/StayRows.h"
#include "processor/registry/UserList.h"
#include "processor/webrtc/IWebRTCGateway.h"
#include "processor/webrtc/WebRTCServer.h"
#include "proto/Group.h"
#include "security/Fail2Ban.h"
#include "support/CoreConfig.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace mvtest {

// One call of the logon area into the rest of the core.
struct LogonCall {
    std::string what;                     // the hook's name
    std::shared_ptr<IWSSession> session;  // the session it named; null for none
    int64_t user = 0;                     // UserGroups, SendChangeContactState
    bool online = false;                  // SendChangeContactState
};

// The directory as far as the logon tests meet it: nothing changes settings here.
class QuietDirectoryHooks final : public Processor::DirectoryHooks {
public:
    Processor::DirectorySettings Settings() const override { return {}; }
    void SetSetting(Processor::DirectorySetting, bool) override {}
    uint32_t ClientGrantsOf(uint32_t userGrants) const override {
        return Processor::ClientGrantsOfUser(userGrants);
    }
};

// Records every call of the logon area into the rest of the core, in order.
//
// The directory's part of a session's start and end is the real directory's, as in the core:
// UserGroups reads the user's groups from the main database, and SendChangeContactState stores
// last_seen and tells every live command session (so that tests follow the announcement from
// the other sessions' side). Every other call stands in for an area that is not built here (the
// conferences, the media relay, the worker nodes, the messaging and directory lists a fresh
// session is sent): it is only recorded, for the tests to wait on and check.
class RecordingLogonHooks final : public Processor::LogonHooks {
public:
    RecordingLogonHooks(const std::string& mainDb, Processor::Directory& directory)
        : mainDb_(mainDb), directory_(directory) {}

    std::vector<Proto::Group> UserGroups(int64_t userId) override {
        Record("UserGroups", nullptr, userId);
        db::connection conn(db::dbms::sqlite, mainDb_, db::reuse::thread);
        return Processor::LoadUserGroups(conn, userId);
    }
    void SendChangeContactState(int64_t userId, bool online) override {
        directory_.SendChangeContactState(userId, online);
        Record("SendChangeContactState", nullptr, userId, online);
    }
    void RegisterSSOUser(std::string_view, std::string_view) override { Record("RegisterSSOUser"); }
    void DisconnectFromConference(const Session& session) override {
        Record("DisconnectFromConference", session);
    }
    void FinishCallStats(const Processor::StayRows&) override { Record("FinishCallStats"); }
    void CanClose(const Session& session) override { Record("CanClose", session); }
    AnswerSettings GetAnswerSettings() override {
        Record("GetAnswerSettings");
        return {};
    }
    void SendChatMuteList(const Session& session) override { Record("SendChatMuteList", session); }
    void SendGroupList(const Session& session) override { Record("SendGroupList", session); }
    void SendContactList(const Session& session,
                         const std::unordered_map<int64_t, std::string>&) override {
        Record("SendContactList", session);
    }
    void SendConferenceList(const Session& session) override {
        Record("SendConferenceList", session);
    }

    // Runs hold on the calling thread after each call is recorded, outside the stand-in's lock:
    // a test holds a session's end or logon open there, at the point the call is made, while
    // another thread races it. Set it before the calls it should see.
    void SetHold(std::function<void(const LogonCall&)> hold) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(hold);
    }

    std::vector<LogonCall> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The names of the calls that named the session, in order.
    std::vector<std::string> CallsFor(const Session& session) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const LogonCall& c : calls_) {
            if (c.session == session) names.push_back(c.what);
        }
        return names;
    }
    // Waits until done(calls recorded so far) holds, up to limit; false when it never did. done
    // runs under the stand-in's lock: it must not call the stand-in.
    template <typename Done>
    bool WaitFor(Done done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(std::as_const(calls_)); });
    }
    // Waits until a call named `what` has named the session, up to limit.
    bool WaitFor(std::string_view what, const Session& session, std::chrono::milliseconds limit) {
        return WaitFor(
            [&](const std::vector<LogonCall>& calls) {
                return std::any_of(calls.begin(), calls.end(), [&](const LogonCall& c) {
                    return c.what == what && c.session == session;
                });
            },
            limit);
    }

    // Records a call; the media area's stand-in records its calls here too, in the same order.
    void Record(std::string what, Session session = nullptr, int64_t user = 0,
                bool online = false) {
        std::function<void(const LogonCall&)> hold;
        LogonCall call{std::move(what), std::move(session), user, online};
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            hold = hold_;
        }
        changed_.notify_all();
        if (hold) hold(call);
    }

private:
    const std::string& mainDb_;
    Processor::Directory& directory_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogonCall> calls_;                // guarded by mutex_
    std::function<void(const LogonCall&)> hold_;  // guarded by mutex_
};

// The media area as the logon area meets it here: its calls are recorded with the hooks' calls;
// no relay runs. The directory's requests for media addresses go nowhere.
class RecordingLogonMedia final : public Processor::Media {
public:
    explicit RecordingLogonMedia(const Parts& parts) : Media(parts) {}

    // Where the calls are recorded from now on; set before any call.
    void RecordInto(RecordingLogonHooks& calls) { calls_ = &calls; }

    void RequestMediaAddresses(const Session&) override {}
    void NotifyDeviceDisconnects(const Processor::ConferenceKey&, const Session& session) override {
        calls_->Record("NotifyDeviceDisconnects", session);
    }
    void ReleaseSessionMedia(const Session& session, const Processor::Client& entry) override {
        {
            std::lock_guard lock(mutex_);
            released_.push_back(entry.ssrcs);
        }
        calls_->Record("ReleaseSessionMedia", session);
    }
    // The receiver SSRCs each release was given, in order.
    std::vector<std::vector<uint32_t>> Released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }
    void ReplaceSessionMedia(const Session&, const Session& session) override {
        calls_->Record("ReplaceSessionMedia", session);
    }

private:
    RecordingLogonHooks* calls_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint32_t>> released_;  // guarded by mutex_
};

// The time the throttles of lines triggered from outside read during one test: the steady
// clock, a day further on for each test than for the one before. Those throttles keep each
// address's budget for the whole process; so every test's lines start in windows of their own,
// whatever earlier tests of the same process wrote.
class FreshThrottleWindows final : public Common::TimeSource {
public:
    FreshThrottleWindows() : offset_(std::chrono::hours(24) * ++tests_) {}
    std::chrono::steady_clock::time_point Now() const override {
        return std::chrono::steady_clock::now() + offset_;
    }

private:
    static inline int tests_ = 0;
    const std::chrono::steady_clock::duration offset_;
};

class LogonAreaFixture : public ::testing::Test {
protected:
    // The token secret every test starts with (MV_JWT_SECRET).
    static constexpr const char* kJwtSecret = "unit-test-secret";

    void SetUp() override {
        throttleTime_ = std::make_unique<SharedThrottleTime>(throttleClock_);
        // The settings the area reads (the token secret and lifetimes, the password queue, the
        // history path) come from this folder's configuration and nothing inherited.
        ClearCoreOverrides();
        SetEnv("MV_JWT_SECRET", kJwtSecret);
        ASSERT_TRUE(UseCoreIni(dir_, dir_.File("mvserver.conf"), {}));
        ASSERT_TRUE(Processor::MainDbMigration(main_, system_, error_).Run());
        // Each test has its own security database, so that ban counts start at zero.
        bans_.Start(dir_.File("security.db"), true);
        // One check per hardware thread and the configured queue, as the core makes its pool.
        const size_t queue = Processor::Logon::PasswordCheckQueueSize();
        passwordCheckShares_ = std::make_unique<Processor::PasswordCheckShares>(
            queue, Processor::password_check_reserve(queue),
            Processor::password_check_request_places(queue));
        passwordChecks_ = std::make_unique<Common::WorkQueue>(
            "password-check", std::max(1u, std::thread::hardware_concurrency()),
            passwordCheckShares_->places());
        // history.db holds no chat tables: no test here stores a message, and the delivery of
        // waiting messages after a logon finds none.
        messages_ = std::make_unique<Processor::IMManager>(clients_, conferences_, users_);
        messages_->SetHistoryPath(history_);
        directory_ = std::make_unique<Processor::Directory>(
            clients_, conferences_, users_, main_,
            Processor::Directory::PasswordChecks{*passwordChecks_, *passwordCheckShares_, bans_},
            media_, directoryHooks_, system_, error_);
        hooks_ = std::make_unique<RecordingLogonHooks>(main_, *directory_);
        media_.RecordInto(*hooks_);
        logon_ = std::make_unique<Processor::Logon>(
            clients_, conferences_, users_, *messages_, webrtc_, media_, bans_, *passwordChecks_,
            *passwordCheckShares_, main_, history_, false, *hooks_, system_, error_);
    }
    void TearDown() override {
        // As the core stops: password logons still queued end while the area exists.
        if (passwordChecks_) {
            passwordChecks_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        }
        logon_.reset();
        hooks_.reset();
        directory_.reset();
        messages_.reset();
        passwordChecks_.reset();
        passwordCheckShares_.reset();
        db::close_reused_connections();
        ClearCoreOverrides();
        tov::config::use_ini_file(dir_.File("empty.conf"));
        throttleTime_.reset();
    }

    std::string Main() const { return main_; }

    FreshThrottleWindows throttleClock_;
    std::unique_ptr<SharedThrottleTime> throttleTime_;  // while the test runs
    LogCapture logs_;  // outlives every object below that logs
    TempDir dir_;
    const std::string main_ = dir_.File("main.db");
    const std::string history_ = dir_.File("history.db");
    const std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    const std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    // Added to the registry's steady clock: a test moves stale entries past their grace period
    // without waiting it out.
    std::atomic<int64_t> clockAdvance_{0};
    Processor::ClientContainer clients_{[this] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               clockAdvance_.load();
    }};
    Processor::ConferenceContainer conferences_;
    Processor::UserList users_;
    // No browser peer connects here: the bridge only hands sessions over and ends them.
    Processor::WebRTCServer webrtc_{std::unique_ptr<Processor::IWebRTCGateway>()};
    Security::Fail2Ban bans_;
    std::unique_ptr<Processor::PasswordCheckShares> passwordCheckShares_;
    std::unique_ptr<Common::WorkQueue> passwordChecks_;
    std::unique_ptr<Processor::IMManager> messages_;
    QuietDirectoryHooks directoryHooks_;
    Processor::BlobManager blobs_{clients_, conferences_, users_};
    RecordingLogonMedia media_{
        Processor::Media::Parts{clients_, conferences_, blobs_, [] { return "127.0.0.1"; }}};
    std::unique_ptr<Processor::Directory> directory_;
    std::unique_ptr<RecordingLogonHooks> hooks_;
    std::unique_ptr<Processor::Logon> logon_;
};

}  // namespace mvtest
