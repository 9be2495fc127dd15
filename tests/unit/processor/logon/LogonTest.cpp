#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/AccessTokens.h"
#include "common/WorkQueue.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/logon/Logon.h"
#include "processor/logon/SessionTokens.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdConnectRequest.h"
#include "security/Fail2Ban.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/Eventually.h"
#include "support/LogonAreaFixture.h"
#include "support/ProcessorPeer.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/Slowdown.h"

namespace {

using mvtest::LastFrame;
using mvtest::One;
using mvtest::RecordingSession;
using mvtest::SetEnv;
using mvtest::Sql;
using nlohmann::json;
using Request = Proto::CONNECT_REQUEST::Command;
using Proto::CONNECT_REQUEST::ChannelType;

// Password logons are answered from the password pool: the tests wait for answers, up
// to this long (longer where a sanitizer slows every check down).
constexpr auto kAnswerWait = mvtest::Scaled(std::chrono::seconds(10));

// Whether n logon answers (a connect or SSO response) have been written to the session, waiting
// for them up to kAnswerWait.
bool WaitForAnswers(RecordingSession& s, size_t n) {
    return s.WaitFor(
        [n](const std::vector<std::string>& written) {
            size_t answers = 0;
            for (const std::string& name : mvtest::FrameNames(written)) {
                if (name == "connect_response" || name == "sso_negotiate_response") ++answers;
            }
            return answers >= n;
        },
        kAnswerWait);
}

// The names of the frames written since the last call.
std::vector<std::string> TakeNames(RecordingSession& s) { return mvtest::FrameNames(s.Take()); }

// Polls a condition that no frame announces, for up to kAnswerWait.
bool WaitUntil(const std::function<bool()>& condition) {
    return mvtest::Eventually(condition, kAnswerWait);
}

Request Password(const std::string& login, const std::string& password,
                 const std::string& instance = "") {
    Request r;
    r.login = login;
    r.password = password;
    r.control_instance_id = instance;
    return r;
}

Request Token(const std::string& token, ChannelType channel = ChannelType::Control) {
    Request r;
    r.access_token = token;
    r.channel_type = channel;
    return r;
}

int Result(const std::shared_ptr<RecordingSession>& s) {
    return LastFrame(*s, "connect_response").value("result", -1);
}

// Alice and Bob, stored and in the directory's list, both in the base group (so each is told of
// the other's coming and going); Alice's password is clear text as an older database holds it.
void AddAliceAndBob(const std::string& mainDb, Processor::UserList& users) {
    Sql(mainDb,
        "insert into clients (id, name, login, password, number, grants, type) values "
        "(1001, 'Alice', 'alice', 'wonderland', 1, 1, 1), "
        "(1002, 'Bob', 'bob', 'builder', 2, 0, 1)");
    Sql(mainDb, "insert into client_groups (client_id, group_id) values (1001, 1), (1002, 1)");
    users.AddUser(1001, Proto::MemberType::User, 1, "alice", "", "Alice", {}, 1, 0);
    users.AddUser(1002, Proto::MemberType::User, 2, "bob", "", "Bob", {}, 0, 0);
}

// Keeps every worker of a pool busy from construction (which waits until all run) to
// destruction.
class PoolHold {
public:
    explicit PoolHold(Common::WorkQueue& pool)
        : state_(std::make_shared<State>(static_cast<std::ptrdiff_t>(pool.Threads()))) {
        for (size_t i = 0; i < pool.Threads(); ++i) {
            EXPECT_TRUE(pool.TryPost([state = state_] {
                state->running.count_down();
                state->release.wait();
            }));
        }
        state_->running.wait();
    }
    ~PoolHold() { state_->release.count_down(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

private:
    struct State {
        explicit State(std::ptrdiff_t workers) : running(workers) {}
        std::latch running;
        std::latch release{1};
    };
    std::shared_ptr<State> state_;
};

// The logon area on its own (see LogonAreaFixture): the lists a fresh command session is sent
// and the media and conference calls of a session's end are recorded by the hooks' stand-in;
// the contact-state announcements reach the other sessions through the real directory.
class LogonTest : public mvtest::LogonAreaFixture {
protected:
    void SetUp() override {
        LogonAreaFixture::SetUp();
        AddAliceAndBob(Main(), users_);
    }

    // Logs on with a new session and waits for the answer.
    std::shared_ptr<RecordingSession> LogOn(const Request& r, const std::string& ip = "127.0.0.1") {
        auto s = std::make_shared<RecordingSession>(ip);
        logon_->Connect(s, r);
        EXPECT_TRUE(WaitForAnswers(*s, 1)) << "no answer to the logon in time";
        // A command logon that succeeded goes on after its answer: the last list it asks for is
        // the conference list, and nothing of it may be taken for a later event's.
        const json answer = LastFrame(*s, "connect_response");
        if (r.channel_type == ChannelType::Control && answer.is_object() &&
            answer.value("result", -1) == 1) {
            EXPECT_TRUE(hooks_->WaitFor("SendConferenceList", s, kAnswerWait))
                << "no conference list after the logon";
        }
        // A password logon ends on its checking thread after the lists; a logout before that
        // would be noted and repeated later, not done at once.
        EXPECT_TRUE(mvtest::Eventually([&] { return !logon_->LogonUnderWay(s); }, kAnswerWait))
            << "the logon did not end";
        return s;
    }

    // More wrong guesses than the password queue holds by one of its limits ("checks" or
    // "bytes"), each from an address of its own so that no ban counts, while every worker of the
    // pool is held: what the queue takes is then counted, not raced against the checks. `fits`
    // is how many the limit lets wait. The guesses that do not fit are refused at once, with a
    // rate-limited line; the others are checked once the pool is free, and meanwhile a token
    // logon is answered before Logon returns.
    void FloodThePasswordQueue(const std::string& password, size_t guesses, size_t fits,
                               const std::string& limit) {
        ASSERT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);  // an argon2id hash now
        const std::string token = logon_->MakeAccessToken(users_.GetClient(1001));
        std::vector<std::shared_ptr<RecordingSession>> sessions;
        size_t refusedAtOnce = 0;
        {
            const PoolHold hold(*passwordChecks_);
            for (size_t i = 0; i < guesses; ++i) {
                auto s = std::make_shared<RecordingSession>("10.50." + std::to_string(i / 200) +
                                                            "." + std::to_string(i % 200 + 1));
                logon_->Connect(s, Password("alice", password));
                if (!mvtest::JsonFrames(*s).empty() && Result(s) == 6) ++refusedAtOnce;
                sessions.push_back(s);
            }
            auto byToken = std::make_shared<RecordingSession>("10.60.0.1");
            logon_->Connect(byToken, Token(token));
            EXPECT_EQ(Result(byToken), 1);
        }
        EXPECT_EQ(refusedAtOnce, guesses - fits);
        size_t serverErrors = 0;
        for (const auto& s : sessions) {
            ASSERT_TRUE(WaitForAnswers(*s, 1));
            const int result = Result(s);
            EXPECT_TRUE(result == 2 || result == 6) << result;
            if (result == 6) ++serverErrors;
        }
        EXPECT_EQ(serverErrors, refusedAtOnce) << "a queued check is answered by its check";
        const std::string errors = logs_.Error();
        const size_t lines = mvtest::CountOf(errors, "Password check queue full");
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 10u) << "rate-limited";
        EXPECT_NE(errors.find("Password check queue full (" + limit + ")"), std::string::npos);
        // Refusals count no failure: the addresses may still log on.
        EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), sessions.back()->client_ip())), 1);
    }
};

// The cases that need the whole core: its work timer ends stale sessions, and it makes the
// password pool at start-up.
class LogonOnCoreTest : public mvtest::CoreFixture {
protected:
    LogonOnCoreTest() : CoreFixture({.start = true, .jwt_secret = "unit-test-secret"}) {}
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        AddAliceAndBob(Main(), Processor::ProcessorPeer::Users(*core_));
    }

    // Logs on with a new session, waits for the answer and checks that it is `expected`: a
    // test that goes on from a logon that was refused would measure something else.
    std::shared_ptr<RecordingSession> LogOn(const Request& r, const std::string& ip = "127.0.0.1",
                                            int expected = 1) {
        auto s = std::make_shared<RecordingSession>(ip);
        core_->Logon(s, r);
        EXPECT_TRUE(WaitForAnswers(*s, 1)) << "no answer to the logon in time";
        // A command logon that succeeded goes on after its answer: its last frame is the
        // conference list, and no frame of it may be taken for a later event's.
        const json answer = LastFrame(*s, "connect_response");
        EXPECT_EQ(answer.is_object() ? answer.value("result", -1) : -1, expected)
            << "logon of " << r.login << ": " << answer.dump() << "\n"
            << logs_.Error();
        if (r.channel_type == ChannelType::Control && answer.is_object() &&
            answer.value("result", -1) == 1) {
            EXPECT_TRUE(s->WaitFor(
                [](const std::vector<std::string>& written) {
                    for (const std::string& name : mvtest::FrameNames(written)) {
                        if (name == "conferences_list") return true;
                    }
                    return false;
                },
                kAnswerWait))
                << "no conference list after the logon";
        }
        return s;
    }
};

TEST_F(LogonTest, PasswordLogonOrderTokensAndRehash) {
    auto other = LogOn(Password("bob", "builder"));
    // Bob's own logon ends with his lists; only what follows them is Alice's doing.
    ASSERT_TRUE(hooks_->WaitFor(
        [&other](const std::vector<mvtest::LogonCall>& calls) {
            for (const char* list :
                 {"SendChatMuteList", "SendGroupList", "SendContactList", "SendConferenceList"}) {
                if (std::none_of(calls.begin(), calls.end(), [&](const mvtest::LogonCall& c) {
                        return c.what == list && c.session == other;
                    })) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(10)))
        << ::testing::PrintToString(hooks_->CallsFor(other));
    TakeNames(*other);
    auto s = LogOn(Password("alice", "wonderland"));
    const auto names = TakeNames(*s);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "change_contact_state");
    EXPECT_EQ(names[1], "connect_response");
    EXPECT_EQ(TakeNames(*other), std::vector<std::string>{"change_contact_state"});

    const json r = LastFrame(*s, "connect_response");
    EXPECT_EQ(r["result"], 1);
    EXPECT_EQ(r["server_version"], 330);
    EXPECT_EQ(r["id"], 1001);
    EXPECT_EQ(r["connection_id"], 1);
    EXPECT_EQ(r["grants"], 0x21C0D);
    EXPECT_EQ(r["options"], 1);
    EXPECT_EQ(r["secure_key"].get<std::string>().size(), 64u);
    ASSERT_TRUE(r.contains("refresh_token"));
    long id = 0;
    unsigned grants = 0;
    EXPECT_TRUE(logon_->GetAccessTokenIdentity(r["access_token"].get<std::string>(), id, grants,
                                               "control"));
    EXPECT_EQ(id, 1001);
    int status = 0;
    logon_->RefreshAccessToken(json({{"refresh_token", r["refresh_token"]}}).dump(), &status);
    EXPECT_EQ(status, 200);

    // The clear text was replaced by an argon2id hash that still accepts the password.
    const std::string stored = One(Main(), "select password from clients where id = 1001");
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(users_.GetClient(1001).password, "");
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderlanD"))), 2);
}

TEST_F(LogonTest, RefusalsAndVersionRule) {
    struct Case {
        const char* name;
        Request request;
        int result;
    };
    auto versioned = [](uint32_t v) {
        Request r = Password("alice", "wonderland");
        r.client_version = v;
        return r;
    };
    const std::string token = logon_->MakeAccessToken(users_.GetClient(1001));
    Request tokenAndWrongPassword = Token(token);
    tokenAndWrongPassword.login = "alice";
    tokenAndWrongPassword.password = "wrong";
    Request badTokenUnknownLogin = Token("x.y.z");
    badTokenUnknownLogin.login = "ghost";
    const Case kCases[] = {
        {"version 0", versioned(0), 1},
        {"version 611", versioned(611), 3},
        {"version 612", versioned(612), 1},
        {"version 9999", versioned(9999), 1},
        {"case differs", Password("Alice", "wonderland"), 8},
        {"wrong password", Password("alice", "nope"), 2},
        {"token wins over password", tokenAndWrongPassword, 1},
        {"bad token, unknown login", badTokenUnknownLogin, 8},
        {"bad token", Token("x.y.z"), 2},
        {"opaque token on the command channel", Token("opaque"), 2},
    };
    // Each case from an address of its own: the refusals among them would ban a shared one.
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Result(LogOn(c.request, "10.3.0." + std::to_string(++n))), c.result);
    }
    auto s = LogOn(Token(token));
    const json r = LastFrame(*s, "connect_response");
    EXPECT_EQ(r["access_token"], token);
    EXPECT_FALSE(r.contains("refresh_token"));

    auto sso = LogOn(Password("alice", ""));
    EXPECT_EQ(TakeNames(*sso), std::vector<std::string>{"sso_negotiate_response"});
    EXPECT_EQ(LastFrame(*sso, "sso_negotiate_response")["status"], 2);

    // Unknown channels are turned away at once, without an answer.
    Request other = Password("alice", "wonderland");
    other.channel_type = static_cast<ChannelType>(3);
    auto unanswered = std::make_shared<RecordingSession>();
    logon_->Connect(unanswered, other);
    EXPECT_TRUE(mvtest::JsonFrames(*unanswered).empty());
}

TEST_F(LogonTest, RepeatedFailuresBanTheAddress) {
    // Each test has its own security database, so the counts start at zero.
    const std::string ip = "10.9.8.7";
    for (size_t i = 0; i < Security::Fail2Ban::kFailuresToBan; ++i) {
        EXPECT_EQ(Result(LogOn(Password("alice", "bad"), ip)), 2);
    }
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), ip)), 7);
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), "10.9.8.8")), 1);
    // Unknown accounts count too, and so does a bad token whatever login comes with it.
    for (size_t i = 0; i < Security::Fail2Ban::kFailuresToBan; ++i) {
        EXPECT_EQ(Result(LogOn(Password("ghost", "x"), "10.1.1.2")), 8);
    }
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), "10.1.1.2")), 7);
    Request r = Token("a.b.c");
    r.login = "ghost";
    for (size_t i = 0; i < Security::Fail2Ban::kFailuresToBan; ++i) {
        EXPECT_EQ(Result(LogOn(r, "10.1.1.1")), 8);
    }
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), "10.1.1.1")), 7);
}

TEST_F(LogonTest, StaleSessionIsRestoredWithoutOfflineNotice) {
    auto watcher = LogOn(Password("bob", "builder"));
    auto first = LogOn(Password("alice", "wonderland", "inst-1"));
    const int connectionId = LastFrame(*first, "connect_response")["connection_id"];
    TakeNames(*watcher);

    logon_->Logout(first, false);  // the TCP connection dropped
    EXPECT_TRUE(clients_.IsStale(first));
    EXPECT_TRUE(TakeNames(*watcher).empty()) << "no offline notice during the grace period";

    auto second = LogOn(Password("alice", "wonderland", "inst-1"), "::ffff:127.0.0.1");
    const json r = LastFrame(*second, "connect_response");
    EXPECT_EQ(r["result"], 1);
    EXPECT_EQ(r["connection_id"], connectionId);
    EXPECT_FALSE(r.contains("restore_stale_session")) << "it was in no conference";
    EXPECT_EQ(clients_.GetClient(first).id, -1);
    EXPECT_EQ(clients_.GetClient(second).id, 1001);
    EXPECT_EQ(TakeNames(*watcher), std::vector<std::string>{"change_contact_state"});

    logon_->Logout(second, true);  // "disconnect": no grace period
    EXPECT_EQ(clients_.GetClient(second).id, -1);
    EXPECT_TRUE(second->Closed());
    EXPECT_EQ(LastFrame(*watcher, "change_contact_state")["state"], 1);
}

// Puts the session into a conference of its own, as a join would have (the conference area is
// not built here: its leave is the hooks' recorded DisconnectFromConference).
void JoinConference(Processor::ConferenceContainer& conferences, const std::string& tag,
                    int64_t user, const std::shared_ptr<RecordingSession>& s) {
    conferences.AddConference(tag, 100 + static_cast<int64_t>(std::hash<std::string>{}(tag) % 900),
                              tag, "", Proto::ConferenceType::Symmetric, user, 0, false);
    conferences.AddClient(Processor::ConferenceKey::Tag(tag), user, s, 0, 0, false, false, false);
}

size_t CountCalls(const std::vector<std::string>& names, const std::string& what) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), what));
}

constexpr int64_t kPastGrace =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(21)).count();

// Every logon, conference-list refresh and the work timer sweep expired stale sessions; those
// that meet the same entry at once must end it once: one leave, one media release, one offline
// notice. The first sweeper to reach the leave waits there until every other sweeper has either
// reached it too or finished its sweep.
TEST_F(LogonTest, ExpiredStaleSessionIsEndedByOneSweep) {
    auto watcher = LogOn(Password("bob", "builder"));
    auto s = LogOn(Password("alice", "wonderland", "inst-sweep"));
    JoinConference(conferences_, "sweep-conf", 1001, s);
    s->Disconnect();
    logon_->Logout(s, false);
    ASSERT_TRUE(clients_.IsStale(s));
    TakeNames(*watcher);
    clockAdvance_ = kPastGrace;

    constexpr int kSweepers = 3;
    std::atomic<int> inLeave{0}, finished{0};
    hooks_->SetHold([&](const mvtest::LogonCall& c) {
        if (c.what != "DisconnectFromConference" || c.session != s) return;
        ++inLeave;
        mvtest::Eventually([&] { return inLeave + finished >= kSweepers; }, kAnswerWait);
    });
    std::latch start(kSweepers);
    std::vector<std::thread> sweepers;
    for (int i = 0; i < kSweepers; ++i) {
        sweepers.emplace_back([&] {
            start.arrive_and_wait();
            logon_->CleanupExpiredStaleCommandSessions();
            ++finished;
        });
    }
    for (auto& t : sweepers) t.join();
    hooks_->SetHold(nullptr);

    const auto calls = hooks_->CallsFor(s);
    EXPECT_EQ(CountCalls(calls, "DisconnectFromConference"), 1u) << ::testing::PrintToString(calls);
    EXPECT_EQ(CountCalls(calls, "ReleaseSessionMedia"), 1u);
    EXPECT_EQ(clients_.GetClient(s).id, -1);
    EXPECT_EQ(TakeNames(*watcher), std::vector<std::string>{"change_contact_state"})
        << "one offline notice";
    EXPECT_EQ(mvtest::CountOf(logs_.System(), "Logout :: Logouted (client_id: 1001"), 1u);
    EXPECT_EQ(mvtest::CountOf(logs_.System(), "stale command session expired, hard cleanup"), 1u);
}

// A member's announcement may give the ending session a receiver while it leaves its
// conference: the receiver is in its live list only, never in the copy claimed before the leave,
// and the release must still take it off the relay.
TEST_F(LogonTest, ReceiverAddedWhileTheSessionLeavesIsReleased) {
    auto s = LogOn(Password("alice", "wonderland", "inst-window"));
    JoinConference(conferences_, "window-conf", 1001, s);
    clients_.AddSSRC(s, 5001);
    s->Disconnect();
    logon_->Logout(s, false);
    ASSERT_TRUE(clients_.IsStale(s));
    clockAdvance_ = kPastGrace;
    hooks_->SetHold([&](const mvtest::LogonCall& c) {
        if (c.what == "DisconnectFromConference" && c.session == s) clients_.AddSSRC(s, 5002);
    });
    logon_->CleanupExpiredStaleCommandSessions();
    hooks_->SetHold(nullptr);

    const auto released = media_.Released();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], (std::vector<uint32_t>{5001, 5002}));
    EXPECT_EQ(clients_.GetClient(s).id, -1);
}

// A stale session's seat is handed over at its expiry only to a session of the user that will
// end it: not to one whose logout is under way (claimed) and has looked for its conference
// before the seat came. That seat would outlive both sessions; the stale one leaves instead.
TEST_F(LogonTest, AStaleSeatIsNotHandedToASessionThatIsEnding) {
    auto s = LogOn(Password("alice", "wonderland", "inst-hand"));
    JoinConference(conferences_, "hand-conf", 1001, s);
    s->Disconnect();
    logon_->Logout(s, false);
    ASSERT_TRUE(clients_.IsStale(s));
    // Another connection of the same installation, in no conference (registered as a logon
    // that found nothing to take over would be), whose logout has claimed it.
    const Processor::Client u = users_.GetClient(1001);
    auto other = std::make_shared<RecordingSession>("127.0.0.1");
    ASSERT_NE(clients_
                  .AddClient(other, u.type, u.login, u.name, 1001, {}, u.number, u.grants, 0,
                             "key", "", "inst-hand")
                  .id,
              -1);
    ASSERT_EQ(clients_.ClaimEnding(other).id, 1001);
    clockAdvance_ = kPastGrace;
    logon_->CleanupExpiredStaleCommandSessions();
    clients_.DeleteClient(other);  // the rest of that logout

    for (const auto& e : conferences_.GetClients(Processor::ConferenceKey::Tag("hand-conf"))) {
        EXPECT_NE(e.session, other) << "a seat under a session that has ended";
    }
    EXPECT_EQ(CountCalls(hooks_->CallsFor(s), "DisconnectFromConference"), 1u)
        << "the stale session leaves as any other";
    EXPECT_EQ(mvtest::CountOf(logs_.System(), "Preserved active conference session"), 0u);
}

// A sweep that read the stale entry's list just before the user's reconnect restored it must not
// release the media the restored session now owns: either the sweep ends the stale entry (and
// the reconnect registers afresh) or the reconnect restores it (and the sweep leaves it alone).
TEST_F(LogonTest, SweepThatMeetsARestoreLeavesTheRestoredMediaAlone) {
    auto s = LogOn(Password("alice", "wonderland", "inst-restore"));
    JoinConference(conferences_, "restore-conf", 1001, s);
    s->Disconnect();
    logon_->Logout(s, false);
    ASSERT_TRUE(clients_.IsStale(s));

    auto again = std::make_shared<RecordingSession>("127.0.0.1");
    std::atomic<bool> logonHeld{false}, sweepInLeave{false}, sweepDone{false};
    hooks_->SetHold([&](const mvtest::LogonCall& c) {
        if (c.what == "UserGroups" && c.user == 1001) {
            // The reconnect has swept already, when nothing had expired.
            logonHeld = true;
            mvtest::Eventually([&] { return sweepInLeave || sweepDone; }, kAnswerWait);
        } else if (c.what == "DisconnectFromConference" && c.session == s) {
            sweepInLeave = true;
            mvtest::Eventually([&] { return !mvtest::JsonFrames(*again).empty(); }, kAnswerWait);
        }
    });
    logon_->Connect(again, Password("alice", "wonderland", "inst-restore"));
    ASSERT_TRUE(WaitUntil([&] { return logonHeld.load(); }));
    clockAdvance_ = kPastGrace;
    std::thread sweeper([&] {
        logon_->CleanupExpiredStaleCommandSessions();
        sweepDone = true;
    });
    sweeper.join();
    ASSERT_TRUE(WaitForAnswers(*again, 1));
    EXPECT_EQ(Result(again), 1);
    EXPECT_TRUE(mvtest::Eventually([&] { return !logon_->LogonUnderWay(again); }, kAnswerWait));
    hooks_->SetHold(nullptr);

    const bool handedOver = CountCalls(hooks_->CallsFor(again), "ReplaceSessionMedia") == 1;
    const bool released = CountCalls(hooks_->CallsFor(s), "ReleaseSessionMedia") > 0;
    EXPECT_FALSE(handedOver && released) << "the restored session's media was released";
    EXPECT_EQ(clients_.GetClient(again).id, 1001);
    EXPECT_EQ(clients_.GetClient(s).id, -1);
}

// Two connections of one installation that reconnect together choose the same stale entry; the
// one that loses the restore looks again (here it adopts the winner, as a later reconnect of the
// same installation would) instead of being answered ServerError. Both logons are released
// together from their group read, just before they choose; over the rounds, some choose the
// same entry.
TEST_F(LogonTest, TwoReconnectsOfOneStaleSessionBothLogOn) {
    const Request request = Password("alice", "wonderland", "inst-pair");
    std::atomic<bool> racing{false};
    std::barrier together(2);
    hooks_->SetHold([&](const mvtest::LogonCall& c) {
        if (racing && c.what == "UserGroups" && c.user == 1001) together.arrive_and_wait();
    });
    constexpr int kRounds = 40;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto first = LogOn(request);
        ASSERT_EQ(Result(first), 1);
        logon_->Logout(first, false);
        ASSERT_TRUE(clients_.IsStale(first));
        // The later of the two may adopt and close the earlier before its answer is written.
        auto x =
            std::make_shared<RecordingSession>(mvtest::SessionOptions{.keep_after_close = true});
        auto y =
            std::make_shared<RecordingSession>(mvtest::SessionOptions{.keep_after_close = true});
        racing = true;
        logon_->Connect(x, request);  // checked on the password pool, in parallel
        logon_->Connect(y, request);
        ASSERT_TRUE(WaitForAnswers(*x, 1) && WaitForAnswers(*y, 1));
        ASSERT_TRUE(
            WaitUntil([&] { return !logon_->LogonUnderWay(x) && !logon_->LogonUnderWay(y); }));
        racing = false;
        for (const auto& s : {x, y}) {
            if (Result(s) != 1) ++refused;
            logon_->Logout(s, true);
        }
        EXPECT_EQ(clients_.GetClient(first).id, -1);
    }
    hooks_->SetHold(nullptr);
    EXPECT_EQ(refused, 0) << "of " << kRounds << " rounds";
}

// A restore asks for a new media transport only when the client comes back from another host:
// the stale socket reports no address, so the old one is the peer the registry kept.
TEST_F(LogonTest, StaleRestoreResetsMediaOnlyForAnotherHost) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        bool reset;
    };
    const Case kCases[] = {
        {"same host", "127.0.0.1", "127.0.0.1", false},
        {"same host, mapped form", "127.0.0.1", "::ffff:127.0.0.1", false},
        {"another host", "127.0.0.1", "127.0.0.2", true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string instance = "inst-ip-" + std::to_string(++n);
        auto first = LogOn(Password("alice", "wonderland", instance), c.before);
        JoinConference(conferences_, "ip-conf-" + std::to_string(n), 1001, first);
        first->Disconnect();
        logon_->Logout(first, false);
        auto second = LogOn(Password("alice", "wonderland", instance), c.after);
        const json r = LastFrame(*second, "connect_response");
        EXPECT_EQ(r.value("result", -1), 1);
        EXPECT_TRUE(r.value("restore_stale_session", false));
        EXPECT_EQ(r.value("reset_media_transport", false), c.reset);
        logon_->Logout(second, true);
    }
    EXPECT_EQ(mvtest::CountOf(logs_.System(), "Client IP changed during stale restore"), 1u);
    EXPECT_NE(logs_.System().find("old_ip: 127.0.0.1, new_ip: 127.0.0.2"), std::string::npos)
        << logs_.System();
}

// On the whole core: the core's work timer ends the stale session, and when it does is checked.
// The registry's clock is the real steady clock inside the core, so this waits out the real
// 20 s grace period, polling for the work timer's cleanup rather than sleeping a fixed time.
TEST_F(LogonOnCoreTest, StaleSessionEndsAfterGracePeriod) {
    using std::chrono::seconds;
    auto watcher = LogOn(Password("bob", "builder"));
    auto dropped = LogOn(Password("alice", "wonderland", "inst-3"));
    // Without both sessions on, the wait below would time nothing.
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(Processor::ProcessorPeer::Clients(*core_).GetClient(dropped).id, -1);
    const auto marked = std::chrono::steady_clock::now();
    dropped->Disconnect();
    core_->Logout(dropped, false);
    TakeNames(*watcher);
    mvtest::Eventually(
        [&] { return Processor::ProcessorPeer::Clients(*core_).GetClient(dropped).id == -1; },
        seconds(20) + mvtest::Scaled(seconds(10)), std::chrono::milliseconds(100));
    const auto waited = std::chrono::steady_clock::now() - marked;
    EXPECT_EQ(Processor::ProcessorPeer::Clients(*core_).GetClient(dropped).id, -1);
    EXPECT_GE(waited, seconds(20));
    // The cleanup runs every fifth timer tick; a loaded machine may run it a few ticks late.
    EXPECT_LT(waited, seconds(20) + mvtest::Scaled(seconds(8)));
    // The offline notice goes out right after the entry is removed, on the timer's thread.
    mvtest::Eventually([&] { return LastFrame(*watcher, "change_contact_state")["state"] == 1; },
                       mvtest::Scaled(seconds(5)), std::chrono::milliseconds(20));
    EXPECT_EQ(LastFrame(*watcher, "change_contact_state")["state"], 1);
    // The socket is long gone: the lines name the peer the core kept at logon.
    EXPECT_NE(logs_.System().find("Logout :: Command session stale, delayed cleanup scheduled "
                                  "(client_id: 1001, connection_id: 1, grace_sec: 20, "
                                  "client_socket: 127.0.0.1:40000)"),
              std::string::npos)
        << logs_.System();
    EXPECT_NE(logs_.System().find("CleanupExpiredStaleCommandSessions :: stale command session "
                                  "expired, hard cleanup (client_id: 1001, connection_id: 1, "
                                  "client_socket: 127.0.0.1:40000)"),
              std::string::npos);
    EXPECT_NE(logs_.System().find("Logout :: Logouted (client_id: 1001, connection_id: 1, "
                                  "client_socket: 127.0.0.1:40000)"),
              std::string::npos);
}

TEST_F(LogonTest, LiveSessionOfSameInstanceIsAdoptedOnlyAfterSuccess) {
    auto live = LogOn(Password("alice", "wonderland", "inst-2"));
    ASSERT_EQ(Result(live), 1);
    const int liveConnection = LastFrame(*live, "connect_response")["connection_id"];

    // A second logon on the same session is refused and leaves the session live.
    logon_->Connect(live, Password("alice", "wonderland", "inst-2"));
    ASSERT_TRUE(WaitForAnswers(*live, 2));
    EXPECT_EQ(Result(live), 6);
    EXPECT_FALSE(clients_.IsStale(live));

    // Failing token step: nothing is marked stale.
    SetEnv("MV_JWT_SECRET", "");
    auto noSecret = LogOn(Password("alice", "wonderland", "other-instance"));
    EXPECT_EQ(Result(noSecret), 1);
    EXPECT_EQ(LastFrame(*noSecret, "connect_response")["access_token"].get<std::string>().size(),
              Processor::SessionTokens::kTokenChars);
    SetEnv("MV_JWT_SECRET", "unit-test-secret");

    auto next = LogOn(Password("alice", "wonderland", "inst-2"));
    EXPECT_EQ(Result(next), 1);
    EXPECT_EQ(LastFrame(*next, "connect_response")["connection_id"], liveConnection);
    EXPECT_TRUE(live->Closed());
    EXPECT_EQ(clients_.GetClient(live).id, -1);
}

TEST_F(LogonTest, MediaAndBlobChannels) {
    auto command = LogOn(Password("alice", "wonderland"));
    const std::string token = LastFrame(*command, "connect_response")["access_token"];
    auto media = LogOn(Token(token, ChannelType::Media));
    const json r = LastFrame(*media, "connect_response");
    EXPECT_EQ(r["result"], 1);
    EXPECT_EQ(r["server_version"], 0);
    EXPECT_EQ(r["connection_id"], 2);
    EXPECT_EQ(clients_.GetClient(media).connection_type, Processor::ConnectionType::ctMedia);

    const std::string blobOnly =
        logon_->MakeServiceAccessToken(users_.GetClient(1001), "", {"blob"});
    EXPECT_EQ(Result(LogOn(Token(blobOnly, ChannelType::Media))), 2);
    EXPECT_EQ(Result(LogOn(Token(blobOnly, ChannelType::Blob))), 2)
        << "valid, but no session holds it";
    EXPECT_NE(logs_.Error().find("LogonBlobChannel :: Access token has no active control session"),
              std::string::npos);
    EXPECT_EQ(Result(LogOn(Token(token, ChannelType::Blob))), 1);

    // Media channels end at once; the user stays online while the command session lives.
    logon_->Logout(media, false);
    EXPECT_EQ(clients_.GetClient(media).id, -1);
    EXPECT_TRUE(clients_.IsOnline(static_cast<int64_t>(1001)));
}

// The stored clear text becomes an argon2id hash at the first logon; from then on each check
// takes milliseconds, long enough for what the tests below do while checks run.
TEST_F(LogonTest, ConcurrentGuessesFromOneAddressGetAtMostTheBanLimitChecked) {
    ASSERT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);
    constexpr int kGuesses = 8;
    const std::string ip = "10.20.30.40";
    std::vector<std::shared_ptr<RecordingSession>> sessions;
    for (int i = 0; i < kGuesses; ++i) sessions.push_back(std::make_shared<RecordingSession>(ip));
    std::latch start(kGuesses);
    std::vector<std::thread> threads;
    for (const auto& s : sessions) {
        threads.emplace_back([&, s] {
            start.arrive_and_wait();
            logon_->Connect(s, Password("alice", "guess"));
        });
    }
    for (auto& t : threads) t.join();
    std::multiset<int> results;
    for (const auto& s : sessions) {
        EXPECT_TRUE(WaitForAnswers(*s, 1));
        results.insert(Result(s));
    }
    // Five checked and failed (credentials error), three turned away unchecked (banned).
    EXPECT_EQ(results, (std::multiset<int>{2, 2, 2, 2, 2, 7, 7, 7}));
    EXPECT_TRUE(bans_.CheckBanned(ip, Security::InterfaceType::ClientApplication));
    EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), ip)), 7);
}

// On the whole core: the core makes the password pool, and its size is the core's choice.
TEST_F(LogonOnCoreTest, PasswordsAreCheckedOnAThreadPerCore) {
    // A reconnect storm of password logons is bound by the cores, not by a smaller pool.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t expected = std::min(cores, Processor::CoreParts::kPasswordCheckMaxThreads);
    EXPECT_NE(logs_.System().find("WorkQueue password-check started (" + std::to_string(expected) +
                                  " threads"),
              std::string::npos)
        << logs_.System();
}

TEST_F(LogonTest, FullCheckQueueRefusesAtOnceAndTokenLogonsStayInline) {
    using Core = Processor::CoreParts;
    FloodThePasswordQueue("guess", Core::kPasswordCheckQueue + 64, Core::kPasswordCheckQueue,
                          "checks");
}

// Guesses from many addresses that have been failing fill only the open share of the check
// queue: logons from other addresses still find a place and are checked once the pool is free,
// instead of being refused with a server error.
TEST_F(LogonTest, AFloodOfGuessesDelaysOtherLogonsRatherThanRefusingThem) {
    ASSERT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);  // an argon2id hash now
    const size_t queue = Processor::Logon::PasswordCheckQueueSize();
    const size_t open = queue - Processor::password_check_reserve(queue);
    auto& bans = bans_;
    std::vector<std::shared_ptr<RecordingSession>> guesses;
    std::vector<std::shared_ptr<RecordingSession>> real;
    size_t refusedAtOnce = 0;
    {
        const PoolHold hold(*passwordChecks_);
        // Forty addresses that failed once already send two guesses each: more than the queue.
        for (int a = 0; a < 40; ++a) {
            const std::string ip = "10.70.0." + std::to_string(a + 1);
            bans.AddFail(ip, Security::InterfaceType::ClientApplication);
            for (int g = 0; g < 2; ++g) {
                auto s = std::make_shared<RecordingSession>(ip);
                logon_->Connect(s, Password("alice", "guess"));
                if (!mvtest::JsonFrames(*s).empty() && Result(s) == 6) ++refusedAtOnce;
                guesses.push_back(s);
            }
        }
        ASSERT_GT(guesses.size(), queue);
        EXPECT_EQ(refusedAtOnce, guesses.size() - open);
        for (const char* user : {"alice", "bob"}) {
            auto s = std::make_shared<RecordingSession>(std::string("10.80.0.") +
                                                        (user[0] == 'a' ? "1" : "2"));
            logon_->Connect(s, Password(user, user[0] == 'a' ? "wonderland" : "builder"));
            EXPECT_TRUE(mvtest::JsonFrames(*s).empty()) << user << " was refused at once";
            real.push_back(s);
        }
    }
    for (const auto& s : real) {
        ASSERT_TRUE(WaitForAnswers(*s, 1));
        EXPECT_EQ(Result(s), 1);
    }
    for (const auto& s : guesses) ASSERT_TRUE(WaitForAnswers(*s, 1));
    EXPECT_NE(logs_.Error().find("Password check queue full (share of guessing addresses)"),
              std::string::npos);
}

TEST_F(LogonTest, QueuedPasswordLogonsAreBoundedInBytes) {
    // Each guess holds its password: a mebibyte less one byte, so that exactly the queue's
    // bytes over a mebibyte fit.
    const std::string password(1024 * 1024 - 1, 'x');
    constexpr size_t kFits = Processor::Logon::kPasswordCheckQueueBytes / (1024 * 1024);
    static_assert(kFits < Processor::CoreParts::kPasswordCheckQueue, "bytes are the limit");
    FloodThePasswordQueue(password, kFits + 8, kFits, "bytes");
}

TEST_F(LogonTest, LogoutWhileThePasswordIsCheckedIsRepeatedAfterTheLogon) {
    ASSERT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "client asked to disconnect" : "connection dropped");
        auto s = std::make_shared<RecordingSession>();
        logon_->Connect(s, Password("alice", "wonderland"));
        logon_->Logout(s, forced);  // finds no entry yet: the password is still being checked
        ASSERT_TRUE(WaitForAnswers(*s, 1));
        EXPECT_EQ(Result(s), 1);
        if (forced) {
            EXPECT_TRUE(WaitUntil([&] { return clients_.GetClient(s).id == -1 && s->Closed(); }))
                << "a forced logout ends the session at once, as after the logon";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return clients_.IsStale(s); }))
                << "a dropped connection leaves a stale session, as after the logon";
        }
    }
}

TEST_F(LogonTest, SecondLogonWhileTheFirstIsCheckedIsRefused) {
    ASSERT_EQ(Result(LogOn(Password("alice", "wonderland"))), 1);
    auto s = std::make_shared<RecordingSession>();
    logon_->Connect(s, Password("alice", "wonderland"));
    logon_->Connect(s, Password("alice", "wonderland"));
    ASSERT_TRUE(WaitForAnswers(*s, 2));
    std::vector<int> results;
    for (const auto& f : mvtest::JsonFrames(*s)) {
        if (f.contains("connect_response")) results.push_back(f["connect_response"]["result"]);
    }
    EXPECT_EQ(results, (std::vector<int>{6, 1})) << "refused at once, then the first answered";
    EXPECT_EQ(clients_.GetClient(s).id, 1001);
}

TEST_F(LogonTest, RedirectReachesLiveCommandSessions) {
    auto a = LogOn(Password("alice", "wonderland", "i1"));
    auto b = LogOn(Password("alice", "wonderland", "i2"));
    auto c = LogOn(Password("alice", "wonderland", "i3"));
    logon_->Logout(c, false);
    logon_->RedirectUser("alice", "wss://elsewhere.example");
    EXPECT_EQ(LastFrame(*a, "change_server")["url"], "wss://elsewhere.example");
    EXPECT_EQ(LastFrame(*b, "change_server")["url"], "wss://elsewhere.example");
    EXPECT_TRUE(LastFrame(*c, "change_server").is_null());
}

// Fifty clients of one address log on by token and off again at once, over and over; each
// logon and logout writes to the main database while the others read it. None may be answered
// as a bad credential or count toward the address's ban.
TEST_F(LogonTest, TokenLogonsUnderConcurrentLoadAreNeverCredentialErrors) {
    constexpr int kClients = 50;
    constexpr int kLogonsEach = 20;
    const std::string ip = "10.70.0.1";
    const std::string token = logon_->MakeAccessToken(users_.GetClient(1001));
    std::mutex mutex;
    std::map<int, int> answers;  // result -> count; guarded by mutex
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kLogonsEach; ++i) {
                auto s = std::make_shared<RecordingSession>(ip);
                logon_->Connect(s, Token(token));
                const int result = WaitForAnswers(*s, 1) ? Result(s) : -1;
                logon_->Logout(s, true);
                std::lock_guard lock(mutex);
                ++answers[result];
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answers, (std::map<int, int>{{1, kClients * kLogonsEach}}));
    EXPECT_FALSE(bans_.CheckBanned(ip, Security::InterfaceType::ClientApplication));
    EXPECT_EQ(logs_.Error().find("database is locked"), std::string::npos) << logs_.Error();
}

// A media or blob channel presents its command session's token. One this server never issued is
// a guess and counts toward the address's ban; one it issued (valid but without a command
// session, or without the channel's scope) is refused without counting, so that a client whose
// session ended cannot get its address banned by reconnecting its channels.
TEST_F(LogonTest, ChannelTokensCountOnlyWhenNeverIssued) {
    const std::string issued = logon_->MakeAccessToken(users_.GetClient(1001));
    const std::string blobOnly =
        logon_->MakeServiceAccessToken(users_.GetClient(1001), "", {"blob"});
    std::string tampered = issued;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    // A session token (a logon without a signing key) whose session has ended, and one of the
    // same shape that this server never issued.
    SetEnv("MV_JWT_SECRET", "");
    auto ended = LogOn(Password("alice", "wonderland", "session-token-instance"));
    SetEnv("MV_JWT_SECRET", "unit-test-secret");
    ASSERT_EQ(Result(ended), 1);
    const std::string sessionToken = LastFrame(*ended, "connect_response")["access_token"];
    logon_->Logout(ended, true);
    std::string forgedSession = sessionToken;
    forgedSession.back() = forgedSession.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string token;
        ChannelType channel;
        bool banned;
    };
    const Case kCases[] = {
        {"forged, media", "x.y.z", ChannelType::Media, true},
        {"opaque, blob", "opaque", ChannelType::Blob, true},
        {"signature changed, media", tampered, ChannelType::Media, true},
        {"issued, no command session", issued, ChannelType::Media, false},
        {"issued, another scope", blobOnly, ChannelType::Media, false},
        {"session token, session ended", sessionToken, ChannelType::Media, false},
        {"session token shape, never issued", forgedSession, ChannelType::Blob, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "10.4.0." + std::to_string(++n);
        for (size_t i = 0; i < Security::Fail2Ban::kFailuresToBan; ++i) {
            EXPECT_EQ(Result(LogOn(Token(c.token, c.channel), ip)), 2);
        }
        EXPECT_EQ(bans_.CheckBanned(ip, Security::InterfaceType::ClientApplication), c.banned);
        // A banned address is refused on the channels as on the command channel.
        EXPECT_EQ(Result(LogOn(Token(c.token, c.channel), ip)), c.banned ? 7 : 2);
    }
}

// A check that cannot read the database gives no verdict on the credential: the logon is
// answered as a server error and nothing counts toward the address's ban.
TEST_F(LogonTest, UnreadableDatabaseIsNoCredentialError) {
    const std::string token = logon_->MakeAccessToken(users_.GetClient(1001));
    struct Case {
        const char* name;
        const char* breakIt;  // makes the check's read fail
        const char* mendIt;
        Request request;
        const char* logged;
    };
    const char* kHideRevocations = "alter table jwt_revoked rename to jwt_hidden";
    const char* kShowRevocations = "alter table jwt_hidden rename to jwt_revoked";
    const Case kCases[] = {
        {"token, command channel", kHideRevocations, kShowRevocations, Token(token),
         "TryGetClientByAccessToken :: Revocation list could not be read (id: 1001): no such "
         "table: jwt_revoked"},
        {"token, media channel", kHideRevocations, kShowRevocations,
         Token(token, ChannelType::Media), "LogonWSMedia :: Access token could not be checked"},
        {"password", "alter table clients rename column password to hidden",
         "alter table clients rename column hidden to password", Password("alice", "wonderland"),
         "LogonCommandLoop :: Stored password could not be read (id: 1001): no such column: "
         "password"},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "10.80.0." + std::to_string(++n);
        Sql(Main(), c.breakIt);
        for (size_t i = 0; i <= Security::Fail2Ban::kFailuresToBan; ++i) {
            EXPECT_EQ(Result(LogOn(c.request, ip)), 6);
        }
        EXPECT_NE(logs_.Error().find(c.logged), std::string::npos) << logs_.Error();
        Sql(Main(), c.mendIt);
        EXPECT_FALSE(bans_.CheckBanned(ip, Security::InterfaceType::ClientApplication));
        EXPECT_EQ(Result(LogOn(Password("alice", "wonderland"), ip)), 1);
    }
}

}  // namespace
