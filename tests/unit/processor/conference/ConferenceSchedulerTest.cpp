#include "processor/conference/ConferenceScheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/Logger.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"
#include "support/DbTestUtil.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/TempDir.h"

namespace {

using mvtest::RecordingSession;
using mvtest::Sql;
using nlohmann::json;
using Processor::ConferenceScheduler;
using Row = ConferenceScheduler::Row;

// Sets the process's time zone for one test and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr int64_t kTenUtc = 10 * 3600;  // a stored weekly start: 10:00 read in UTC
constexpr uint32_t kEveryDay = 0x7F;
constexpr int64_t kYear2100 = 4102444800;  // 2100-01-01 00:00 UTC, a Friday

TEST(ScheduleStart, AWeeklyStartKeepsItsWallClockHourAcrossDaylightSavingChanges) {
    ZoneGuard berlin("Europe/Berlin");
    struct Case {
        const char* name;
        int64_t expected;  // 10:00 local wall-clock time on that date
    };
    const Case kCases[] = {
        {"winter weekday", 1768381200},           // 2026-01-14 10:00 CET
        {"summer weekday", 1784102400},           // 2026-07-15 10:00 CEST
        {"spring change day (Sunday)", 1774771200},  // 2026-03-29 10:00 CEST
        {"autumn change day (Sunday)", 1792918800},  // 2026-10-25 10:00 CET
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Row weekly{1, kTenUtc, kEveryDay, 0};
        EXPECT_EQ(ConferenceScheduler::StartToday(weekly, c.expected - 2), c.expected);
        // A one-time start entered for the same wall-clock time is the same instant.
        const Row once{1, c.expected, 0, 0};
        EXPECT_EQ(ConferenceScheduler::StartToday(once, c.expected - 2),
                  ConferenceScheduler::StartToday(weekly, c.expected - 2));
        // Early on that day (local date still the same) the start is the same too.
        EXPECT_EQ(ConferenceScheduler::StartToday(weekly, c.expected - 7 * 3600), c.expected);
    }
}

TEST(ScheduleStart, WeekdayBitsAndWindows) {
    ZoneGuard utc("UTC");
    const int64_t wednesday = 1768384800;  // 2026-01-14 10:00 UTC, a Wednesday (bit 3)
    struct Case {
        const char* name;
        Row row;
        int64_t now;
        std::optional<int64_t> remaining;
    };
    const Case kCases[] = {
        {"weekly, today chosen", {1, kTenUtc, 0x08, 0}, wednesday, 0},
        {"weekly 0x41 skips a Wednesday", {1, kTenUtc, 0x41, 0}, wednesday, std::nullopt},
        {"once, 6 s early", {1, wednesday, 0, 0}, wednesday - 6, std::nullopt},
        {"once, 5 s early", {1, wednesday, 0, 0}, wednesday - 5, 0},
        {"once, 4 s late", {1, wednesday, 0, 0}, wednesday + 4, 0},
        {"once, 5 s late", {1, wednesday, 0, 0}, wednesday + 5, std::nullopt},
        {"limit, before start", {1, wednesday, 0, 3600}, wednesday - 5, 3605},
        {"limit, inside", {1, wednesday, 0, 3600}, wednesday + 600, 3000},
        {"limit, last second", {1, wednesday, 0, 3600}, wednesday + 3599, 1},
        {"limit, over", {1, wednesday, 0, 3600}, wednesday + 3600, std::nullopt},
        {"once, after 2038", {1, kYear2100, 0, 600}, kYear2100 - 5, 605},
        {"weekly, after 2038 (a Friday)", {1, kTenUtc, 0x20, 0}, kYear2100 + kTenUtc, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConferenceScheduler::DueRemaining(c.row, c.now), c.remaining);
    }
}

class SchedulerInvites : public ::testing::Test {
protected:
    void SetUp() override {
        Sql(main_,
            "create table conference_clients (id integer primary key autoincrement, "
            "conference_id integer, client_id integer, rank integer, grants integer)");
        Sql(main_,
            "create table conference_invite_opt_outs (conference_id integer not null, client_id "
            "integer not null, created_at integer not null, primary key(conference_id, "
            "client_id))");
        Sql(main_,
            "create table conference_scheduler (id integer primary key autoincrement, "
            "conference_id integer, schedule_time integer, weak_days integer, time_limit "
            "integer)");
        Sql(main_, "create table conferences (id integer primary key, tag text, grants integer)");
        Sql(main_,
            "create table push_subscriptions (client_id integer not null, endpoint text, "
            "provider text, p256dh text, auth text, permission text)");
        conferences_.AddConference("room", 5, "Room", "", Proto::ConferenceType::Undefined, 1, 0,
                                   false);
        conferences_.AddConference("other", 6, "Other", "", Proto::ConferenceType::Undefined, 1,
                                   0, false);
        for (int64_t user : {1, 2, 3, 4, 5})
            Sql(main_, "insert into conference_clients (conference_id, client_id) values (5, " +
                           std::to_string(user) + ")");
        Sql(main_, "insert into conference_invite_opt_outs values (5, 4, 0)");
    }

    std::shared_ptr<RecordingSession> LogOn(int64_t id) {
        auto s = std::make_shared<RecordingSession>();
        clients_.AddClient(s, Proto::MemberType::User, "u" + std::to_string(id), "U", id, {}, 0,
                           0, 0, "key", "", "");
        return s;
    }

    mvtest::TempDir dir_;
    std::string main_ = dir_.File("main.db");
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    ConferenceScheduler scheduler_{clients_,
                                   conferences_,
                                   main_,
                                   nullptr,
                                   Common::GetLogger(Common::kSystemLogger),
                                   Common::GetLogger(Common::kErrorLogger)};
};

TEST_F(SchedulerInvites, IdleSessionsOfMembersAreInvitedAndOthersAreLeftAlone) {
    auto twiceA = LogOn(1), twiceB = LogOn(1);  // two idle sessions of one member
    auto busy = LogOn(2);                        // in another conference
    conferences_.AddClient(Processor::ConferenceKey::Tag("other"), 2, busy, 0, 1, false, false,
                           false);
    auto optedOut = LogOn(4);
    auto outsider = LogOn(9);  // no member
    // Members 3 and 5 are offline.

    scheduler_.ConnectSchedule(5, 1200, 1000);
    struct Case {
        const char* name;
        std::shared_ptr<RecordingSession> session;
        size_t frames;
    };
    const Case kCases[] = {{"first idle session", twiceA, 1},
                           {"second idle session", twiceB, 1},
                           {"session in another conference", busy, 0},
                           {"opted out", optedOut, 0},
                           {"not a member", outsider, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto written = c.session->Take();
        ASSERT_EQ(written.size(), c.frames);
        if (c.frames == 1) {
            EXPECT_EQ(json::parse(written[0]),
                      json::parse(
                          R"({"schedule_connect":{"tag":"room","name":"Room","time_limit":1200}})"));
        }
    }
    // Without push nothing is spaced out: no stamp is kept for the offline members.
    EXPECT_EQ(scheduler_.PushStampCount(), 0u);
    // Unknown conference: nobody invited.
    scheduler_.ConnectSchedule(77, 0, 1000 + 2 * 86400);
    EXPECT_TRUE(twiceA->Take().empty());
}

TEST_F(SchedulerInvites, SchedulesAndAutoConnectsReadTheirTables) {
    auto idle = LogOn(1);
    const int64_t now = 1768384800;
    Sql(main_, "insert into conference_scheduler (conference_id, schedule_time, weak_days, "
               "time_limit) values (5, " +
                   std::to_string(now + 3) + ", 0, 60)");
    scheduler_.CheckTimeSchedules(now);
    auto frames = idle->Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(json::parse(frames[0])["schedule_connect"]["time_limit"], 63);

    scheduler_.CheckTimeSchedules(now + 64);
    EXPECT_TRUE(idle->Take().empty()) << "window closed";

    // Stored times past 2038 are read whole.
    Sql(main_, "insert into conference_scheduler (conference_id, schedule_time, weak_days, "
               "time_limit) values (5, " +
                   std::to_string(kYear2100) + ", 0, 0)");
    scheduler_.CheckTimeSchedules(kYear2100 + 1);
    EXPECT_EQ(idle->Take().size(), 1u);

    // Auto-connect: only while a presenter is in the conference.
    Sql(main_, "insert into conferences values (5, 'room', " +
                   std::to_string(Processor::ConferenceGrant::auto_connect) + ")");
    scheduler_.CheckAutoConnects(now);
    EXPECT_TRUE(idle->Take().empty()) << "no presenter";
    auto presenter = LogOn(3);
    conferences_.AddClient(Processor::ConferenceKey::Tag("room"), 3, presenter,
                           Processor::MemberGrant::presenter, 1, false, false, false);
    scheduler_.CheckAutoConnects(now);
    frames = idle->Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(json::parse(frames[0])["schedule_connect"]["time_limit"], 0);
    EXPECT_TRUE(presenter->Take().empty()) << "already in the conference";
}

// Offline members are pushed at most every 900 s per conference, and while a long run is left,
// not before the time since the last push reaches what is left plus 60 s.
// Push switched on with a signing key for the life of the object.
struct PushOn {
    PushOn() {
        mvtest::SetEnvVar("MV_PUSH_ENABLED", "1");
        mvtest::SetEnvVar("MV_PUSH_VAPID_PRIVATE_KEY", "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
    }
    ~PushOn() {
        mvtest::SetEnvVar("MV_PUSH_ENABLED", nullptr);
        mvtest::SetEnvVar("MV_PUSH_VAPID_PRIVATE_KEY", nullptr);
    }
};

// A scheduler with a push sender configured from the settings of the moment.
struct PushingScheduler {
    PushingScheduler(Processor::ClientContainer& clients, Processor::ConferenceContainer& conferences,
                     const std::string& mainDb)
        : scheduler(clients, conferences, mainDb, &push,
                    Common::GetLogger(Common::kSystemLogger),
                    Common::GetLogger(Common::kErrorLogger)) {
        push.Configure();
    }
    Processor::PushNotificationSender push{Common::GetLogger(Common::kSystemLogger),
                                           Common::GetLogger(Common::kErrorLogger)};
    ConferenceScheduler scheduler;
};

// With push on, each offline member is stamped when a push for it is considered, whether or not
// one follows; a stamp older than a day goes at the end of a tick, whatever the tick invited.
TEST_F(SchedulerInvites, PushStampsAreKeptWhilePushIsOnAndSweptOnceATick) {
    PushOn on;
    PushingScheduler pushing(clients_, conferences_, main_);
    ConferenceScheduler& scheduler = pushing.scheduler;
    LogOn(1);
    LogOn(2);
    LogOn(4);  // opted out
    scheduler.ConnectSchedule(5, 1200, 1000);
    EXPECT_EQ(scheduler.PushStampCount(), 2u) << "the two offline members are stamped";
    // Unknown conference: nobody invited, no stamp dropped.
    scheduler.ConnectSchedule(77, 0, 1000 + 3600);
    EXPECT_EQ(scheduler.PushStampCount(), 2u);
    // A tick that invites nobody still sweeps: the stamps are more than a day old.
    scheduler.ConnectSchedule(77, 0, 1000 + 86401);
    EXPECT_EQ(scheduler.PushStampCount(), 0u);
    // A day later member 3 is online: offline member 5 alone is stamped anew.
    auto back = LogOn(3);
    scheduler.RunJobs(1000 + 2 * 86400);  // no schedule is due: nothing new
    EXPECT_EQ(scheduler.PushStampCount(), 0u);
    scheduler.ConnectSchedule(5, 0, 1000 + 2 * 86400);
    EXPECT_EQ(back->Take().size(), 1u);
    EXPECT_EQ(scheduler.PushStampCount(), 1u);
}

TEST_F(SchedulerInvites, PushesToOfflineMembersAreSpacedOut) {
    mvtest::LogCapture logs;
    PushOn on;
    PushingScheduler pushing(clients_, conferences_, main_);
    ConferenceScheduler& scheduler = pushing.scheduler;
    // Loopback, which the sender refuses without a network attempt.
    Sql(main_,
        "insert into push_subscriptions values (3, 'https://127.0.0.1/a', 'webpush', 'k', 'a', "
        "'granted')");
    // Members 1, 2 and 5 are offline too but have no subscription: stamped, never pushed.
    const auto pushes = [&] {
        return mvtest::LogCapture::CountLines(
            logs.System(), "Scheduled conference push queued (client_id: 3, conference: room)");
    };
    struct Step {
        const char* name;
        int64_t at;
        int64_t remaining;
        size_t total;
    };
    const Step kSteps[] = {
        {"first", 0, 3000, 1},
        {"before remaining + 60", 1529, 1471, 1},
        {"at remaining + 60", 1531, 1469, 2},
        {"899 s later", 1531 + 899, 0, 2},
        {"900 s later", 1531 + 900, 0, 3},
    };
    for (const Step& st : kSteps) {
        SCOPED_TRACE(st.name);
        scheduler.ConnectSchedule(5, st.remaining, 100000 + st.at);
        EXPECT_EQ(pushes(), st.total) << logs.System();
    }
    EXPECT_EQ(mvtest::LogCapture::CountLines(logs.System(), "Scheduled conference push queued"),
              3u)
        << "members without a subscription are not pushed";
}

// Only what the push sender would deliver counts: nothing is queued (or said to be) while push
// is off, nor for a subscription the sender does not serve.
TEST_F(SchedulerInvites, NoPushIsQueuedWhileOffOrForASubscriptionTheSenderDoesNotServe) {
    Sql(main_,
        "insert into push_subscriptions values (3, 'https://127.0.0.1/a', 'webpush', 'k', 'a', "
        "'granted'), (1, 'https://127.0.0.1/b', 'webpush', 'k', 'a', 'denied'), "
        "(2, 'https://127.0.0.1/c', 'fcm', 'k', 'a', 'granted')");
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "push on" : "push off");
        mvtest::LogCapture logs;
        std::optional<PushOn> setting;
        if (on) setting.emplace();
        PushingScheduler pushing(clients_, conferences_, main_);
        pushing.scheduler.ConnectSchedule(5, 0, 100000);
        EXPECT_EQ(mvtest::LogCapture::CountLines(logs.System(), "Scheduled conference push queued"),
                  on ? 1u : 0u)
            << logs.System();
        EXPECT_EQ(mvtest::LogCapture::CountLines(logs.System(), "(client_id: 3, conference: room)"),
                  on ? 1u : 0u);
    }
}

}  // namespace
