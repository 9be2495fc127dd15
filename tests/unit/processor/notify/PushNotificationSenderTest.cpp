/*
 * Tests the push sender without a push service: its settings, the choice of deliverable
 * subscriptions, its queue and worker thread, the authorization header and the trimming of
 * payloads. Settings come from environment variables over an almost empty ini file, and take
 * effect when Configure is called. Notices pass from SendToClientAsync through a bounded queue to
 * the worker, which looks up the user's subscriptions in the database named with the notice. The
 * queue tests point at a database that can't be opened, so each notice taken leaves one log line
 * that can be counted. Destroying the sender joins the worker, so those lines are counted after
 * reset.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "processor/notify/PushNotificationSender.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Processor::PushNotificationSender;

constexpr const char* kPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
// Each variable a test sets has to be listed here, since Clear goes by this list; one left out
// would carry over into the tests that follow in the same process.
constexpr const char* kVars[] = {
    "MV_PUSH_ENABLED", "MV_PUSH_VAPID_PRIVATE_KEY", "MV_PUSH_MAX_QUEUE_SIZE", "MV_PUSH_TTL",
    "MV_PUSH_SUBJECT", "MV_PUSH_VAPID_PUBLIC_KEY",  "MV_PUSH_ALLOW_LOOPBACK"};

class PushNotificationSenderTest : public ::testing::Test {
protected:
    // Clearing first matters as well as clearing at the end: a variable set in the shell that runs
    // the tests would otherwise override the ini file.
    void SetUp() override {
        Clear();
        mvtest::WriteFile(ini_, "[Push]\n");  // settings come from here when not overridden
        tov::config::use_ini_file(ini_);
    }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* v : kVars) ::unsetenv(v);
        Common::ReloadEnv();
    }
    static void Set(const char* name, const std::string& value) {
        mvtest::SetEnv(name, value.c_str());
    }
    // The sender comes back unconfigured and therefore off. Tests that need it on set the
    // variables first and then call Configure.
    std::unique_ptr<PushNotificationSender> Make() {
        return std::make_unique<PushNotificationSender>(spdlog::get("System"),
                                                        spdlog::get("Error"));
    }
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(db_.c_str(), &db);
        // A failed ASSERT leaves just this helper, not the test that called it, so the test runs
        // on after the failure is recorded.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }

    mvtest::LogCapture logs_;
    // dir_ must stay above db_ and ini_: members are initialised in the order of declaration, and
    // both paths are made from it.
    mvtest::TempDir dir_;
    std::string db_ = dir_.File("main.db");
    std::string ini_ = dir_.File("mvserver.conf");
};

TEST_F(PushNotificationSenderTest, ConfigureReadsAndClampsTheSettings) {
    struct Case {
        const char* name;
        const char* enabled;
        const char* key;
        const char* queue;
        const char* line;
    };
    // A queue size is brought into the range 1 to 100000: 0 and -5 become 1, and 250000 becomes
    // 100000. Push asked for without a private key is reported as off.
    const Case cases[] = {
        {"on with a key", "1", kPrivate, "", "(enabled: Y, ttl: 3600, subject: "},
        {"on without a key", "1", "", "", "(enabled: N, ttl: 3600"},
        {"queue of 0", "1", kPrivate, "0", "max_queue_size: 1)"},
        {"negative queue", "1", kPrivate, "-5", "max_queue_size: 1)"},
        {"queue above the limit", "1", kPrivate, "250000", "max_queue_size: 100000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from nothing, so that a key or queue size set by the case before does
        // not linger where this one leaves it out.
        Clear();
        Set("MV_PUSH_ENABLED", c.enabled);
        if (*c.key) Set("MV_PUSH_VAPID_PRIVATE_KEY", c.key);
        if (*c.queue) Set("MV_PUSH_MAX_QUEUE_SIZE", c.queue);
        auto sender = Make();
        const size_t before = logs_.Count(c.line);
        sender->Configure();
        EXPECT_EQ(logs_.Count(c.line), before + 1) << logs_.Text("System");
        EXPECT_EQ(sender->Enabled(), *c.key != '\0');
    }
    // One case alone asks for push without a key, so the warning appears once in the whole run.
    EXPECT_EQ(logs_.Count("PushNotificationSender disabled: MV_PUSH_VAPID_PRIVATE_KEY is empty"),
              1u);
}

TEST_F(PushNotificationSenderTest, OnlyGrantedWebPushRowsWithKeysAreDeliverable) {
    Exec(
        "create table push_subscriptions (client_id integer not null, endpoint text not null, "
        "provider text, token text, p256dh text, auth text, permission text, updated_at "
        "integer, primary key (client_id, endpoint))");
    // Rows 1 to 3 are deliverable, a null or empty provider counting as webpush. Each of the
    // others fails on one point: 4 on the provider, 5 on the permission, 6 on an empty auth and 7
    // on a null p256dh.
    Exec(
        "insert into push_subscriptions values "
        "(1, 'https://p/1', 'webpush', '', 'k', 'a', 'granted', 0),"
        "(2, 'https://p/2', null, '', 'k', 'a', 'granted', 0),"
        "(3, 'https://p/3', '', '', 'k', 'a', 'granted', 0),"
        "(4, 'https://p/4', 'fcm', '', 'k', 'a', 'granted', 0),"
        "(5, 'https://p/5', 'webpush', '', 'k', 'a', 'denied', 0),"
        "(6, 'https://p/6', 'webpush', '', 'k', '', 'granted', 0),"
        "(7, 'https://p/7', 'webpush', '', null, 'a', 'granted', 0)");
    Set("MV_PUSH_ENABLED", "1");
    Set("MV_PUSH_VAPID_PRIVATE_KEY", kPrivate);
    auto sender = Make();
    // Row 1 would qualify, so the refusal here comes from the sender being off and not from the
    // data.
    EXPECT_FALSE(sender->HasSubscriptions(db_, 1)) << "push is off until configured";
    sender->Configure();
    const std::pair<int64_t, bool> cases[] = {{1, true},  {2, true},  {3, true},  {4, false},
                                              {5, false}, {6, false}, {7, false}, {0, false}};
    for (const auto& [id, deliverable] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sender->HasSubscriptions(db_, id), deliverable);
    }
}

TEST_F(PushNotificationSenderTest, NothingIsQueuedWhileOffOrForNoUser) {
    auto sender = Make();
    // Two reasons are tried in turn: this notice names a usable id while push is off, and the two
    // further down come when it is on but with ids that are not positive.
    sender->SendToClientAsync(db_, 1, "t", "b", "/", "message", nlohmann::json::object());
    Set("MV_PUSH_ENABLED", "1");
    Set("MV_PUSH_VAPID_PRIVATE_KEY", kPrivate);
    sender->Configure();
    sender->SendToClientAsync(db_, 0, "t", "b", "/", "message", nlohmann::json::object());
    sender->SendToClientAsync(db_, -3, "t", "b", "/", "message", nlohmann::json::object());
    sender.reset();  // joins the worker: whatever was queued has been taken or dropped
    // This test creates no database, so a notice that had slipped into the queue would have left
    // one of these two lines.
    EXPECT_EQ(logs_.Count("PushNotificationSender no subscriptions"), 0u);
    EXPECT_EQ(logs_.Count("PushNotificationSender can't open database"), 0u);
}

TEST_F(PushNotificationSenderTest, AFullQueueDropsItsOldestNoticesAndSaysSoSparingly) {
    Set("MV_PUSH_ENABLED", "1");
    Set("MV_PUSH_VAPID_PRIVATE_KEY", kPrivate);
    // With room for a single notice, sending faster than the worker takes them forces drops. How
    // many depends on timing, so the checks below are bounds and relations, not fixed counts.
    Set("MV_PUSH_MAX_QUEUE_SIZE", "1");
    auto sender = Make();
    sender->Configure();
    // Each notice the worker takes fails fast: the database's folder does not exist.
    const std::string missing = dir_.File("no/such/main.db");
    constexpr uint64_t kSent = 3000;
    for (uint64_t i = 0; i < kSent; ++i)
        sender->SendToClientAsync(missing, 1, "t", "b", "/", "message", nullptr);
    // Read before the sender is destroyed and after the last send; since drops come from new
    // notices pushing out old ones, the number is final by now.
    const uint64_t dropped = sender->Dropped();
    EXPECT_LE(sender->Queued(), 1u);
    sender.reset();  // the one still waiting, if any, goes out as the queue drains at stop
    const uint64_t taken = logs_.Count("PushNotificationSender can't open database");
    // A notice is either dropped or taken by the worker, so the two counts together must come to
    // the number sent, with one notice of leeway below and none above.
    EXPECT_GE(dropped + taken, kSent - 1);
    EXPECT_LE(dropped + taken, kSent);
    // The first drop is logged and then each hundredth. With 250 drops that makes 1 + 250 / 100,
    // or 3 lines; with none it makes 0.
    EXPECT_EQ(logs_.Count("PushNotificationSender queue full, oldest jobs dropped"),
              (dropped > 0 ? 1 : 0) + dropped / 100);
}

// Notices accepted before the sender goes are delivered at stop, as queued mail is, instead of
// being thrown away with the queue.
TEST_F(PushNotificationSenderTest, StoppingDeliversWhatWasQueued) {
    Set("MV_PUSH_ENABLED", "1");
    Set("MV_PUSH_VAPID_PRIVATE_KEY", kPrivate);
    auto sender = Make();
    sender->Configure();
    // Each notice the worker takes fails fast and says so: the database's folder does not exist.
    const std::string missing = dir_.File("no/such/main.db");
    constexpr uint64_t kSent = 200;
    for (uint64_t i = 0; i < kSent; ++i)
        sender->SendToClientAsync(missing, 1, "t", "b", "/", "message", nullptr);
    // Makes sure that all 200 fitted into the queue at its default size. Otherwise the count of
    // 200 expected after the stop could not be reached.
    EXPECT_EQ(sender->Dropped(), 0u);
    sender.reset();
    EXPECT_EQ(logs_.Count("PushNotificationSender can't open database"), kSent);
    EXPECT_EQ(logs_.Count("PushNotificationSender stopped with notices undelivered"), 0u);
}

TEST_F(PushNotificationSenderTest, EndpointsThatAreNoHttpsHostNamesFail) {
    auto sender = Make();
    // SendToSubscription works from the settings passed to it, so the sender needs no Configure
    // here.
    PushNotificationSender::SendConfig config;
    config.vapid_private_key = kPrivate;
    const char* endpoints[] = {"http://push.example.net/x", "HTTPS://push.example.net/x",
                               "https://127.0.0.1/x", "https://[::1]:8443/x", "no url"};
    for (const char* e : endpoints) {
        SCOPED_TRACE(e);
        const size_t before = logs_.Count("PushNotificationSender invalid endpoint URL");
        // "k" and "a" are no usable keys, yet the line expected is the one about the URL: the
        // endpoint is judged before the keys are.
        EXPECT_EQ(sender->SendToSubscription({1, e, "k", "a"}, "{}", config),
                  PushNotificationSender::SendResult::Failed);
        EXPECT_EQ(logs_.Count("PushNotificationSender invalid endpoint URL"), before + 1);
    }
}

TEST_F(PushNotificationSenderTest, AuthorizationCarriesTheKeyDerivedFromThePrivateKey) {
    auto sender = Make();
    PushNotificationSender::SendConfig config;
    // The line break inside the key must not matter, as the decoder skips it and the same public
    // key is derived.
    config.vapid_private_key = std::string("yfVZwWD-o47AYiE3\nJiSTS1eTXI3EAvpf7ABIyTK-sGu");
    // The configured public key does not belong to the private one. The mismatch is logged and the
    // derived key is used, both in the header and in the value handed back through the pointer.
    config.vapid_public_key =
        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7V"
        "d8pZGH6SRpkNtoIAiw4";  // another key's
    std::string key;
    const std::string value =
        sender->BuildVapidAuthorization("https://push.example.net:8443/a?b", config, &key);
    EXPECT_EQ(
        key,
        "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7"
        "A8");
    EXPECT_EQ(value.substr(0, 8), "vapid t=");
    // The header has the form "vapid t=<token>, k=<key>", and the 4 added to the key's length is
    // that of ", k=".
    EXPECT_EQ(value.substr(value.size() - key.size() - 4), ", k=" + key);
    EXPECT_EQ(logs_.Count("VAPID public/private key mismatch"), 1u);
    EXPECT_EQ(logs_.Count("aud: https://push.example.net, "), 1u);
    // No subject was set in config, so this is the default contact.
    EXPECT_EQ(logs_.Count("sub: mailto:admin@example.com)"), 1u);

    config.vapid_private_key = "";
    EXPECT_EQ(sender->BuildVapidAuthorization("https://push.example.net/a", config, &key), "");
}

}  // namespace

namespace {

TEST(PushPayloadTest, PayloadsFitOneRecordOfAPushService) {
    // A record holds 4096 bytes and encryption adds 103, which leaves 3993 for the JSON text.
    constexpr size_t kMax = 4096 - 103;
    std::string cyrillic;
    for (int i = 0; i < 3000; ++i) cyrillic += "Ж";
    struct Case {
        const char* name;
        nlohmann::json payload;
        bool fits;       // a text comes back
        bool shortened;  // its body ends with "..."
    };
    // Sizes are counted in bytes of the finished JSON. The 3000 letters take 6000 bytes, and 5000
    // quotes become 10000 once escaped. At the limit, 11 characters of frame and 3982 of body make
    // exactly 3993, so nothing is cut. Only a body that is text can be shortened: if another
    // member is too large, the result is empty.
    const Case cases[] = {
        {"small", {{"title", "t"}, {"body", "hello"}}, true, false},
        {"long two-byte body", {{"title", "t"}, {"body", cyrillic}}, true, true},
        {"body of quotes, escaped", {{"title", "t"}, {"body", std::string(5000, '"')}}, true, true},
        {"body exactly at the limit",
         {{"body", std::string(kMax - std::string(R"({"body":""})").size(), 'b')}},
         true,
         false},
        {"another member too large",
         {{"body", "b"}, {"extra", std::string(5000, 'x')}},
         false,
         false},
        {"body that is no text", {{"body", 5}, {"extra", std::string(5000, 'x')}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = PushNotificationSender::SerialisePayload(c.payload);
        ASSERT_EQ(!text.empty(), c.fits);
        if (!c.fits) continue;
        EXPECT_LE(text.size(), kMax);
        const auto back = nlohmann::json::parse(text);  // throws on a cut inside a character
        const std::string body = back["body"].get<std::string>();
        // The size is tested first because substr throws when its start lies past the end, which
        // the subtraction would cause for a body of fewer than three bytes.
        EXPECT_EQ(body.size() >= 3 && body.substr(body.size() - 3) == "...", c.shortened);
        if (c.shortened) {
            // A shortened text must still be longer than 3977 bytes, so cutting far below the
            // limit fails the test as well.
            EXPECT_GT(text.size(), kMax - 16) << "cut no more than needed";
        }
    }
    // Bytes that are not UTF-8 raise an exception, unlike a payload that is too large, which gives
    // an empty text.
    EXPECT_THROW(PushNotificationSender::SerialisePayload({{"body", "\xff"}}),
                 nlohmann::json::exception);
}

}  // namespace
