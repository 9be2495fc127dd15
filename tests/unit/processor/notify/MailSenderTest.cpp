/*
 * Exercises the mail sender against a scripted SMTP relay on loopback: how settings become a
 * usable or disabled configuration, how the SMTP dialogue ends, and what the queue does when it is
 * full or the sender is destroyed. Tests enter by two routes: a hand-made Job given to Send runs
 * the dialogue in the calling thread, while Configured builds a sender from environment variables
 * whose SendAsync hands the mail to a worker. Results are read from the error string, the captured
 * logs and the lines and messages the relay kept. Where a relay is used it is declared before the
 * sender, so that it still answers while the sender's destructor drains.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "FakeRelay.h"
#include "common/Base64.h"
#include "common/tov/config.h"
#include "processor/notify/MailSender.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using mvtest::FakeRelay;
using mvtest::RelayScript;
using Processor::MailSender;

// The names ClearEnv unsets. A variable that a test sets but that is absent from this list would
// stay in the process environment and change the configuration of later tests.
constexpr const char* kMailVariables[] = {
    "MV_MAIL_ENABLED",     "MV_MAIL_HOST",           "MV_MAIL_PORT",
    "MV_MAIL_SECURITY",    "MV_MAIL_VERIFY_TLS",     "MV_MAIL_USERNAME",
    "MV_MAIL_PASSWORD",    "MV_MAIL_FROM_ADDRESS",   "MV_MAIL_FROM_NAME",
    "MV_MAIL_TIMEOUT_SEC", "MV_MAIL_MAX_QUEUE_SIZE", "MV_MAIL_ALLOW_PLAIN_AUTH"};

using Env = std::map<std::string, std::string>;

// The environment and the settings file are shared by the whole process, so both are reset before
// and after each test. dir_ and log_ are members and thus exist before SetUp and outlive TearDown.
class MailSenderTest : public ::testing::Test {
protected:
    // Defaults come from the settings store when neither the override nor the file has a key.
    void SetUp() override {
        // A file in this test's own directory keeps settings found elsewhere on the machine out of
        // the results; the values under test come in through the environment.
        tov::config::use_ini_file(dir_.File("mail.conf"));
        ClearEnv();
    }
    void TearDown() override {
        ClearEnv();
        // TearDown runs before the members are destroyed, so dir_ can still supply a path here.
        tov::config::use_ini_file(dir_.File("after.conf"));
    }

    // Null is passed rather than an empty string because the two differ: the cases below use an
    // empty value as a setting in its own right, for instance to blank out the From address.
    static void ClearEnv() {
        for (const char* name : kMailVariables) mvtest::SetEnvVar(name, nullptr);
    }

    // A sender configured from the given variables on top of a working loopback relay setting.
    std::unique_ptr<MailSender> Configured(int port, const Env& extra = {}) {
        // A base that passes validation by itself, so a case has to name just what it changes.
        // Variables left by an earlier call are not removed here, which is why a loop over cases
        // calls ClearEnv first.
        Env env = {{"MV_MAIL_ENABLED", "1"},
                   {"MV_MAIL_HOST", "127.0.0.1"},
                   {"MV_MAIL_PORT", std::to_string(port)},
                   {"MV_MAIL_SECURITY", "none"},
                   {"MV_MAIL_FROM_ADDRESS", "noreply@example.org"},
                   {"MV_MAIL_TIMEOUT_SEC", "3"}};
        // Assigning after the base is filled lets extra win: a case with port 0 replaces the port
        // passed as an argument.
        for (const auto& [k, v] : extra) env[k] = v;
        for (const auto& [k, v] : env) mvtest::SetEnvVar(k.c_str(), v.c_str());
        // spdlog::get yields null for a name that is not registered, so both loggers must exist by
        // the time a sender is made.
        auto sender = std::make_unique<MailSender>(spdlog::get("System"), spdlog::get("Error"));
        sender->Configure();
        return sender;
    }

    // The job carries its own configuration, so it can be sent by a MailSender on which Configure
    // was never called. The 3 second time-out bounds how long a stuck dialogue holds up a test.
    static MailSender::Job JobFor(int port) {
        MailSender::Job job;
        job.config.enabled = true;
        job.config.host = "127.0.0.1";
        job.config.port = port;
        job.config.security = "none";
        job.config.from_address = "noreply@example.org";
        job.config.timeout_sec = 3;
        job.to = "anna@example.org";
        job.subject = "Hello";
        job.text = "Body";
        return job;
    }

    mvtest::TempDir dir_;
    mvtest::LogCapture log_;
};

// Enabled is the outcome of validation and not just the switch: a faulty setting leaves the sender
// off with one reason in the error log, while out-of-range numbers are pulled into range without a
// warning.
TEST_F(MailSenderTest, ConfigurationIsReadClampedAndValidated) {
    struct Case {
        const char* name;
        Env env;
        bool enabled;
        std::string warning;  // expected in the "Error" log, empty for none
        // Left null where the enabled flag and the log say enough; an empty std::function tests
        // false, so the loop skips it.
        std::function<void(const MailSender::Config&)> check;
    };
    // The three clear-text password rows belong together: the permission flag with a remote host
    // is refused, loopback without the flag is refused, and the two combined are accepted. Rows
    // that test other login settings choose tls so that this rule does not decide their result.
    const Case cases[] = {
        {"clamped low",
         {{"MV_MAIL_PORT", "0"}, {"MV_MAIL_TIMEOUT_SEC", "1"}, {"MV_MAIL_MAX_QUEUE_SIZE", "0"}},
         true,
         "",
         [](const MailSender::Config& c) {
             // The lower ends of the ranges: port 0 becomes 1, a time-out of 1 becomes 3 seconds
             // and a queue size of 0 becomes 1.
             EXPECT_EQ(c.port, 1);
             EXPECT_EQ(c.timeout_sec, 3);
             EXPECT_EQ(c.max_queue_size, 1u);
         }},
        {"clamped high",
         {{"MV_MAIL_PORT", "70000"},
          {"MV_MAIL_TIMEOUT_SEC", "500"},
          {"MV_MAIL_MAX_QUEUE_SIZE", "20000"}},
         true,
         "",
         [](const MailSender::Config& c) {
             // The upper ends: port 70000 becomes 65535, a time-out of 500 becomes 120 seconds and
             // a queue size of 20000 becomes 10000.
             EXPECT_EQ(c.port, 65535);
             EXPECT_EQ(c.timeout_sec, 120);
             EXPECT_EQ(c.max_queue_size, 10000u);
         }},
        {"security in capitals",
         {{"MV_MAIL_SECURITY", "  STARTTLS "}},
         true,
         "",
         [](const MailSender::Config& c) { EXPECT_EQ(c.security, "starttls"); }},
        {"unknown security",
         {{"MV_MAIL_SECURITY", "ssl"}},
         false,
         "MailSender disabled: SMTP security must be starttls, tls or none",
         nullptr},
        {"from falls back to the user name",
         {{"MV_MAIL_FROM_ADDRESS", ""},
          {"MV_MAIL_SECURITY", "tls"},
          {"MV_MAIL_USERNAME", "bot@example.org"},
          {"MV_MAIL_PASSWORD", "x"}},
         true,
         "",
         [](const MailSender::Config& c) { EXPECT_EQ(c.from_address, "bot@example.org"); }},
        {"no from at all",
         {{"MV_MAIL_FROM_ADDRESS", ""}},
         false,
         "MailSender disabled: SMTP From address is invalid",
         nullptr},
        {"user without password",
         {{"MV_MAIL_SECURITY", "tls"}, {"MV_MAIL_USERNAME", "u"}},
         false,
         "MailSender disabled: SMTP password is empty",
         nullptr},
        {"password in clear to a remote relay",
         {{"MV_MAIL_HOST", "mail.example"},
          {"MV_MAIL_USERNAME", "u"},
          {"MV_MAIL_PASSWORD", "p"},
          {"MV_MAIL_ALLOW_PLAIN_AUTH", "1"}},
         false,
         "MailSender disabled: SMTP authentication needs TLS",
         nullptr},
        {"password in clear, not allowed",
         {{"MV_MAIL_USERNAME", "u"}, {"MV_MAIL_PASSWORD", "p"}},
         false,
         "MailSender disabled: SMTP authentication needs TLS",
         nullptr},
        {"password in clear to loopback, allowed",
         {{"MV_MAIL_USERNAME", "u"}, {"MV_MAIL_PASSWORD", "p"}, {"MV_MAIL_ALLOW_PLAIN_AUTH", "1"}},
         true,
         "",
         nullptr},
        {"display name with a line break",
         {{"MV_MAIL_FROM_NAME", "Bot\r\nBcc: x@y.z"}},
         false,
         "MailSender disabled: SMTP From name holds a line break",
         nullptr},
        {"switched off is not validated",
         {{"MV_MAIL_ENABLED", "0"}, {"MV_MAIL_HOST", ""}},
         false,
         "",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearEnv();
        // Discards what the previous case logged; otherwise its "MailSender disabled" line would
        // fail a case that expects no warning.
        log_.Take();
        // No relay runs in this test and no mail is sent, so port 25 is just a value to be read
        // back or overridden.
        auto sender = Configured(25, c.env);
        const MailSender::Config config = sender->GetConfig();
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(sender->Enabled(), c.enabled);
        if (c.warning.empty()) {
            EXPECT_EQ(log_.Text("Error").find("MailSender disabled"), std::string::npos);
        } else {
            EXPECT_NE(log_.Text("Error").find(c.warning), std::string::npos) << log_.Text();
        }
        // The summary line is expected in every case, including those that end up disabled.
        EXPECT_NE(log_.System().find("MailSender configured (enabled: "), std::string::npos);
        if (c.check) c.check(config);
    }
}

// Each row alters at most one reply of an otherwise willing relay and states how Send must end.
// Send works in the calling thread, so its result and error can be compared as soon as it returns.
TEST_F(MailSenderTest, DialogueOutcomes) {
    struct Case {
        const char* name;
        // Keyed by the relay's step names, except "greeting", which the relay keeps in a field of
        // its own and the loop copies there.
        std::map<std::string, std::string> replies;
        bool authenticate;
        bool ok;
        std::string error;
    };
    // An expected error is made of the refused step, the reply code and the text after it: "550
    // not you" gives "(550): not you", and a bare "550" repeats the code as its text. Not every
    // unusual code is a failure: 251 for a recipient and 503 after the password count as success,
    // 504 to AUTH LOGIN leads to AUTH PLAIN, and a refused QUIT cannot undo a message already
    // accepted.
    const Case cases[] = {
        {"ordinary", {}, false, true, ""},
        {"greeting refused",
         {{"greeting", "554 go away\r\n"}},
         false,
         false,
         "SMTP greeting rejected (554): go away"},
        {"multi-line hello with noise",
         {{"EHLO", "250-fake\r\nbanner noise\r\n250-SIZE 100\r\n250 HELP\r\n"}},
         false,
         true,
         ""},
        {"recipient forwarded", {{"RCPT", "251 will forward\r\n"}}, false, true, ""},
        {"sender refused",
         {{"MAIL", "550 not you\r\n"}},
         false,
         false,
         "SMTP MAIL FROM rejected (550): not you"},
        {"bare code as text",
         {{"RCPT", "550\r\n"}},
         false,
         false,
         "SMTP RCPT TO rejected (550): 550"},
        {"message refused",
         {{"message", "552 too big\r\n"}},
         false,
         false,
         "SMTP message rejected (552): too big"},
        {"quit refused after the message", {{"QUIT", "500 what\r\n"}}, false, true, ""},
        {"password accepted", {}, true, true, ""},
        {"password answered 503", {{"AUTH password", "503 already\r\n"}}, true, true, ""},
        {"wrong password",
         {{"AUTH password", "535 5.7.8 Authentication credentials invalid\r\n"}},
         true,
         false,
         "SMTP AUTH password rejected (535): 5.7.8 Authentication credentials invalid"},
        {"login not offered, plain used", {{"AUTH", "504 unknown mechanism\r\n"}}, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayScript script;
        script.replies = c.replies;
        if (auto it = c.replies.find("greeting"); it != c.replies.end())
            script.greeting = it->second;
        FakeRelay relay(script);
        MailSender::Job job = JobFor(relay.Port());
        if (c.authenticate) {
            job.config.username = "bot";
            job.config.password = "s3cret";
            // The job's security is "none", so the password travels unencrypted and the flag
            // permitting that is set along with the credentials.
            job.config.allow_plain_auth = true;
        }
        MailSender sender(spdlog::get("System"), spdlog::get("Error"));
        std::string error;
        EXPECT_EQ(sender.Send(job, error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            // The relay stores a message before it replies to it, so after a successful Send the
            // count is already 1 and this returns at once.
            EXPECT_EQ(relay.WaitMessages(1), 1u);
            const auto lines = relay.Lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "EHLO meridvolta\r\n");
            if (c.authenticate && c.replies.count("AUTH") == 0) {
                EXPECT_EQ(lines[1], "AUTH LOGIN\r\n");
                EXPECT_EQ(lines[2], Common::toBase64("bot") + "\r\n");
                EXPECT_EQ(lines[3], Common::toBase64("s3cret") + "\r\n");
            } else if (c.authenticate) {
                EXPECT_EQ(
                    lines[2],
                    "AUTH PLAIN " + Common::toBase64(std::string("\0bot\0s3cret", 11)) + "\r\n");
            }
        } else {
            // Nothing follows a refused step, not even QUIT.
            for (const std::string& line : relay.Lines()) EXPECT_NE(line, "QUIT\r\n");
        }
    }
}

// The relay accepts the connection but sends no greeting, so the very first read has to give up by
// itself.
TEST_F(MailSenderTest, SilentRelayTimesOut) {
    RelayScript script;
    script.silent = true;
    FakeRelay relay(script);
    MailSender sender(spdlog::get("System"), spdlog::get("Error"));
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.Send(JobFor(relay.Port()), error));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "SMTP read failed: timed out");
    // The job's time-out is 3 seconds; 100 ms are allowed for timer inaccuracy below it, and the
    // upper bound leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Both entry points must refuse a bad text in the call itself, with the same error, before any
// connection is made.
TEST_F(MailSenderTest, RefusedTextsNeverReachTheRelay) {
    FakeRelay relay({});
    auto sender = Configured(relay.Port());
    // A disabled sender would refuse these calls too, but with a different error, so the rest has
    // no meaning unless this holds.
    ASSERT_TRUE(sender->Enabled());
    struct Case {
        const char* name;
        std::string to;
        std::string subject;
        std::string error;
    };
    const Case cases[] = {
        {"subject with CR LF", "anna@example.org", "Hi\r\nBcc: eve@example.org",
         "Email subject holds a line break"},
        {"subject with LF", "anna@example.org", "Hi\nthere", "Email subject holds a line break"},
        {"recipient with LF", "anna@exa\nmple.org", "Hi", "Recipient email is invalid"},
        {"recipient without at", "anna", "Hi", "Recipient email is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asyncError, nowError;
        EXPECT_FALSE(sender->SendAsync(c.to, c.subject, "b", "", asyncError));
        EXPECT_EQ(asyncError, c.error);
        EXPECT_FALSE(sender->SendNow(c.to, c.subject, "b", "", nowError));
        EXPECT_EQ(nowError, c.error);
    }
    std::string error;
    // A subject of nothing but blanks and line breaks is reported as empty, not as holding a line
    // break: it is judged after trimming.
    EXPECT_FALSE(sender->SendAsync("anna@example.org", " \r\n ", "b", "", error));
    EXPECT_EQ(error, "Email subject is empty");
    // Not even an EHLO arrived, so none of the refused mails opened a dialogue.
    EXPECT_TRUE(relay.Lines().empty());

    // Without Configure a sender is off, and it says so even though this address and subject are
    // valid.
    MailSender off(spdlog::get("System"), spdlog::get("Error"));
    EXPECT_FALSE(off.SendAsync("anna@example.org", "Hi", "b", "", error));
    EXPECT_EQ(error, "Mail sender is disabled");
}

// The limit counts waiting mails, not the one being delivered. With a limit of 1, "first" is held
// by the relay, "second" fills the queue and "third" is refused. Waiting for the hold is
// essential: until the worker has taken "first", that mail could still occupy the single place and
// "second" would be refused.
TEST_F(MailSenderTest, QueueIsBoundedAndServedInOrder) {
    RelayScript script;
    script.holdMessages = true;
    FakeRelay relay(script);
    auto sender = Configured(relay.Port(), {{"MV_MAIL_MAX_QUEUE_SIZE", "1"}});
    std::string error;
    ASSERT_TRUE(sender->SendAsync("a@example.org", "first", "1", "", error)) << error;
    ASSERT_TRUE(relay.WaitHeld(1));  // the worker is busy with the first
    EXPECT_TRUE(sender->SendAsync("b@example.org", "second", "2", "", error)) << error;
    EXPECT_FALSE(sender->SendAsync("c@example.org", "third", "3", "", error));
    EXPECT_EQ(error, "Mail queue is full");
    // The release is lasting, so "second" is not held when its turn comes. It has to come within
    // the 3 second time-out of the first delivery.
    relay.Release();
    EXPECT_EQ(relay.WaitMessages(2), 2u);
    const auto messages = relay.Messages();
    EXPECT_NE(messages[0].find("Subject: first"), std::string::npos);
    EXPECT_NE(messages[1].find("Subject: second"), std::string::npos);
}

// The relay sits outside the inner scope, so it goes on answering while the sender's destructor
// works through the remaining mails.
TEST_F(MailSenderTest, StopDeliversWhatWasQueued) {
    RelayScript script;
    script.holdMessages = true;
    FakeRelay relay(script);
    {
        auto sender = Configured(relay.Port());
        std::string error;
        for (const char* to : {"a@example.org", "b@example.org", "c@example.org"}) {
            ASSERT_TRUE(sender->SendAsync(to, "queued", "x", "", error)) << error;
        }
        ASSERT_TRUE(relay.WaitHeld(1));
        // Must precede the end of the scope, or the destructor would wait on a reply that is being
        // withheld.
        relay.Release();
        // The destructor drains the queue before it returns.
    }
    // No waiting is needed: the destructor has returned, and the relay records a message before it
    // confirms it.
    EXPECT_EQ(relay.Messages().size(), 3u);
    EXPECT_EQ(log_.Text().find("Email not sent"), std::string::npos) << log_.Text();
}

// The relay serves one connection at a time, so the first mail waits for its reply and the second
// for a greeting; each fails after 3 seconds. The second is thus taken at about 3 seconds and the
// third would be due at about 6, so the expected counts need a drain limit between those two
// moments.
TEST_F(MailSenderTest, StopDropsAndReportsWhatTheDeadlineLeaves) {
    RelayScript script;
    script.holdMessages = true;  // never released: every delivery runs into its time-out
    FakeRelay relay(script);
    const auto start = std::chrono::steady_clock::now();
    {
        auto sender = Configured(relay.Port());
        std::string error;
        for (const char* to : {"a@example.org", "b@example.org", "c@example.org"}) {
            ASSERT_TRUE(sender->SendAsync(to, "stuck", "x", "", error)) << error;
        }
        ASSERT_TRUE(relay.WaitHeld(1));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The first two were taken before the drain deadline and timed out; the third was left.
    EXPECT_EQ(log_.Count("Email delivery failed"), 2u) << log_.Text();
    // The dropped mail is reported with its recipient masked to the first letter and the domain,
    // which also shows that it was the last one queued.
    EXPECT_EQ(log_.Count("Email not sent, the sender stopped (recipient: c***@example.org, "
                         "subject: stuck)"),
              1u)
        << log_.Text();
    // A delivery begun just before the drain limit may run for its full 3 seconds; the other 3 are
    // slack.
    EXPECT_LT(took, std::chrono::seconds(MailSender::kStopDrainSeconds + 3 + 3));
}

// A queued mail keeps the configuration in force when it was accepted. "two" is still waiting when
// the sender is switched off, and it must be delivered all the same.
TEST_F(MailSenderTest, SnapshotSurvivesReconfiguration) {
    RelayScript script;
    script.holdMessages = true;
    FakeRelay relay(script);
    auto sender = Configured(relay.Port());
    std::string error;
    ASSERT_TRUE(sender->SendAsync("a@example.org", "one", "x", "", error));
    ASSERT_TRUE(sender->SendAsync("b@example.org", "two", "x", "", error));
    ASSERT_TRUE(relay.WaitHeld(1));
    mvtest::SetEnvVar("MV_MAIL_ENABLED", "0");
    sender->Configure();
    EXPECT_FALSE(sender->Enabled());
    relay.Release();
    EXPECT_EQ(relay.WaitMessages(2), 2u);
}

// The relay refuses the password, so the failure is logged with the relay's reply, the place where
// credentials could slip in.
TEST_F(MailSenderTest, PasswordNeverLogged) {
    RelayScript script;
    script.replies["AUTH password"] = "535 bad credentials\r\n";
    FakeRelay relay(script);
    const std::string password = "Pa55-word-never-logged";
    auto sender = Configured(relay.Port(), {{"MV_MAIL_USERNAME", "bot"},
                                            {"MV_MAIL_PASSWORD", password},
                                            {"MV_MAIL_ALLOW_PLAIN_AUTH", "1"}});
    std::string error;
    // True means just that the mail was queued; the refused login shows up later, in the log.
    ASSERT_TRUE(sender->SendAsync("anna@example.org", "Hi", "x", "", error)) << error;
    sender.reset();  // drains: the failed delivery is logged by now
    const std::string text = log_.Text();
    EXPECT_NE(text.find("Email delivery failed (recipient: a***@example.org, subject: Hi, error: "
                        "SMTP AUTH password rejected (535): bad credentials)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(password), std::string::npos);
    // AUTH LOGIN sends the password in base64, so that form must be absent from the log as well as
    // the plain one.
    EXPECT_EQ(text.find(Common::toBase64(password)), std::string::npos);
}

}  // namespace
