/*
 * Drives the loggers through creation, levels, rotation, settings and escaping, with log files in
 * a temporary folder. The loggers sit in spdlog's process-wide registry, and a second creation is
 * refused while they are there, so they must be dropped between tests and between rows of a table.
 * Tests that read the file back mostly drop the loggers first, so that buffered lines have reached
 * it.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/Config.h"
#include "common/LogText.h"
#include "common/Logger.h"
#include "common/tov/config.h"
#include "support/TempDir.h"

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with a temporary folder of its
// own.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        Common::DropLoggers();
        ::unsetenv("MV_LOGLEVEL");
        // Has to come after the unsetenv, or the level set by a test would be read again and
        // carried into the next one.
        Common::ReloadEnv();
    }
    mvtest::TempDir dir_;
    // Built from dir_, so it must stay declared below it: members are initialised in order of
    // declaration.
    std::string file_ = dir_.File("mvserver.log");
};

TEST_F(LoggerTest, LinesCarryLoggerAndLevelAndErrorsReachDiskAtOnce) {
    // Levels are spdlog's numbers: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6
    // off. At 2 the debug line is dropped and the info line kept.
    Common::CreateLogger(file_, 2);
    auto system = Common::GetLogger(Common::kSystemLogger);
    auto error = Common::GetLogger(Common::kErrorLogger);
    system->debug("hidden {0}", 1);
    system->info("started on port {0}", 8443);
    error->critical("cannot open {0}", "main.db");  // flushed without waiting
    // Read while the loggers are still open: the critical line must have brought the earlier info
    // line to disk with it.
    const std::string content = mvtest::ReadFile(file_);
    EXPECT_NE(content.find("] [System] [info] started on port 8443\n"), std::string::npos);
    EXPECT_NE(content.find("] [Error] [critical] cannot open main.db\n"), std::string::npos);
    EXPECT_EQ(content.find("hidden"), std::string::npos);
    EXPECT_EQ(content.front(), '[');  // "[date time.ms] [logger] [level] message"

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);  // never world-writable
}

TEST_F(LoggerTest, LevelSixWritesNothing) {
    Common::CreateLogger(file_, 6);
    Common::GetLogger(Common::kErrorLogger)->critical("x");
    Common::DropLoggers();
    EXPECT_EQ(mvtest::ReadFile(file_), "");
}

TEST_F(LoggerTest, RotatesAtFiveMebibytes) {
    Common::CreateLogger(file_, 2);
    auto system = Common::GetLogger(Common::kSystemLogger);
    const std::string line(1000, 'x');
    // Comes to over 6,000,000 bytes, past the 5,242,880 at which the file rotates but well short
    // of twice that, so one older file is expected.
    for (int i = 0; i < 6000; ++i) system->info(line);
    Common::DropLoggers();
    EXPECT_TRUE(std::filesystem::exists(dir_.File("mvserver.1.log")));
    EXPECT_LE(std::filesystem::file_size(file_), 5242880u);
}

TEST_F(LoggerTest, ConsoleOnlyWhenFileUnusable) {
    // CreateLogger doesn't make the missing folders. It falls back to a single sink, the console,
    // and the loggers still exist.
    Common::CreateLogger(dir_.File("missing/dir/mvserver.log"), 2);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
    ASSERT_NE(spdlog::get("System"), nullptr);
    ASSERT_EQ(spdlog::get("System")->sinks().size(), 1u);
}

TEST_F(LoggerTest, SecondCreateIsRefusedWithMessage) {
    Common::CreateLogger("", 2);
    ::testing::internal::CaptureStderr();
    // The capture starts after the first creation, so the text compared below comes from this
    // second call alone.
    Common::CreateLogger("", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Log initialization failed: logger with name 'System' already exists\n");
}

TEST_F(LoggerTest, SettingsOfSectionUser) {
    struct Case {
        const char* name;
        const char* ini;
        const char* env;
        int level;
        bool file;
    };
    // The environment beats the INI value, which beats the default of 5. A null env means the
    // variable is unset; an empty one counts as set and gives level 0 instead of falling back to
    // the INI's 5.
    const Case kCases[] = {
        {"defaults to critical", "", nullptr, 5, true},
        {"console only", "LogOnlyConsole = 1\n", nullptr, 5, false},
        {"INI level", "LogLevel = 3\n", nullptr, 3, true},
        {"environment wins", "LogLevel = 5\n", "2", 2, true},
        {"empty environment means 0", "LogLevel = 5\n", "", 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the file left by the row before; otherwise the console-only row would find it and
        // fail.
        std::filesystem::remove(file_);
        const std::string conf = dir_.File("mv.conf");
        mvtest::WriteFile(
            conf, std::string("[User]\nLogFilePath = ") + dir_.path().string() + "\n" + c.ini);
        ASSERT_TRUE(tov::config::use_ini_file(conf));
        if (c.env) {
            ::setenv("MV_LOGLEVEL", c.env, 1);
        } else {
            ::unsetenv("MV_LOGLEVEL");
        }
        // Makes the change to the variable visible to the configuration, so it has to come before
        // the loggers are created.
        Common::ReloadEnv();
        Common::CreateLoggerFromConfig();
        ASSERT_NE(spdlog::get("System"), nullptr);
        EXPECT_EQ(static_cast<int>(spdlog::get("System")->level()), c.level);
        EXPECT_EQ(static_cast<int>(spdlog::get("Error")->level()), c.level);
        EXPECT_EQ(std::filesystem::exists(file_), c.file);
        // Without this the next row's creation would be refused, and its checks would see the
        // loggers of this row.
        Common::DropLoggers();
    }
}

TEST_F(LoggerTest, LogFolderIsMadeWhenMissing) {
    // A plain file where a folder is needed, so that making "blocker/logs" must fail.
    mvtest::WriteFile(dir_.File("blocker"), "");
    struct Case {
        const char* name;
        std::string folder;
        bool ok;
        size_t sinks;
    };
    const Case kCases[] = {
        // The file, and the console copy that lasts until the service is ready (standard
        // output is captured here, no terminal, so it gets no lasting copy).
        {"missing folders", dir_.File("logs/server"), true, 2},
        {"a file in the way", dir_.File("blocker/logs"), false, 1},
    };
    const std::string conf = dir_.File("mv.conf");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::WriteFile(conf, "[User]\nLogFilePath = " + c.folder + "\nLogLevel = 2\n");
        ASSERT_TRUE(tov::config::use_ini_file(conf));
        ::testing::internal::CaptureStdout();
        // A false result still leaves working loggers, as the checks below show: the console
        // remains as their one sink.
        EXPECT_EQ(Common::CreateLoggerFromConfig(), c.ok);
        ASSERT_NE(spdlog::get("System"), nullptr);
        EXPECT_EQ(spdlog::get("System")->sinks().size(), c.sinks);
        Common::DropLoggers();
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Tests both directions: the message must appear when the folder can't be made and must be
        // absent when it can.
        EXPECT_EQ(out.find("Can't create the log folder \"" + c.folder + "\": \"" +
                           dir_.File("blocker") + "\" is not a directory") != std::string::npos,
                  !c.ok)
            << out;
        EXPECT_EQ(std::filesystem::exists(c.folder + "/mvserver.log"), c.ok);
    }
    for (const char* made : {"logs", "logs/server"}) {
        EXPECT_EQ(std::filesystem::status(dir_.File(made)).permissions(),
                  std::filesystem::perms::owner_all)
            << made;
    }
}

TEST_F(LoggerTest, CheckAllowFileWrite) {
    mvtest::WriteFile(file_, "");
    EXPECT_TRUE(Common::CheckAllowFileWrite(file_));
    // A file that doesn't exist yet is allowed as long as its folder is there.
    EXPECT_TRUE(Common::CheckAllowFileWrite(dir_.File("new.log")));
    EXPECT_FALSE(Common::CheckAllowFileWrite(dir_.File("missing/new.log")));
    EXPECT_TRUE(Common::CheckAllowFileWrite(dir_.path().string()));  // a directory: its parent
    if (::geteuid() != 0) {  // root may write anything, so this only shows for other users
        ::chmod(file_.c_str(), 0444);
        EXPECT_FALSE(Common::CheckAllowFileWrite(file_));
    }
}

TEST(LoggerFallbackTest, GetLoggerNeverReturnsNull) {
    // Empties the registry, so GetLogger finds nothing under the name and has to supply a usable
    // logger itself.
    spdlog::drop_all();
    auto logger = Common::GetLogger("System");
    ASSERT_NE(logger, nullptr);
    logger->critical("goes nowhere");
    EXPECT_NE(Common::GetLogFileName("mv").find("/.mv/mv.log"), std::string::npos);
}

}  // namespace

// Whatever a call site passes, the file gets one line per message, with no raw control byte or
// invalid UTF-8, and no message longer than the cap.
TEST_F(LoggerTest, EveryMessageIsOneEscapedLineWithinTheCap) {
    const std::string huge(10 * 1024 * 1024, 'A');
    // In the "del" row the literal is split because "\x7fb" would be read as one longer hex
    // escape. In the invalid UTF-8 row, c3 announces a second byte that "(" can't be, so c3 is
    // escaped and "(" is kept.
    const struct {
        std::string name;
        std::string argument;
        std::string written;  // the message as it must appear
    } cases[] = {
        {"newline", "a\n[2026-01-01 00:00:00.000] [System] [info] FORGED",
         "a\\x0a[2026-01-01 00:00:00.000] [System] [info] FORGED"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"escape", "a\x1b[31mred", "a\\x1b[31mred"},
        {"nul", std::string("a\0b", 3), "a\\x00b"},
        {"del",
         "a\x7f"
         "b",
         "a\\x7fb"},
        {"invalid utf-8", "a\xff\xc3(b", "a\\xff\\xc3(b"},
        {"lone surrogate", "a\xed\xa0\x80z", "a\\xed\\xa0\\x80z"},
        {"valid utf-8 passes", "Совещание ✓", "Совещание ✓"},
        {"ten megabytes", huge,
         std::string(Common::kLogLineBytes - Common::kLogCutMark.size() - 1, 'A') +
             std::string(Common::kLogCutMark)},
    };
    Common::CreateLogger(file_, 0);
    auto system = Common::GetLogger(Common::kSystemLogger);
    for (const auto& c : cases) system->info("<{0}>", c.argument);
    Common::DropLoggers();

    std::vector<std::string> lines;
    std::istringstream in(mvtest::ReadFile(file_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A raw line break in any message would add a line here. Equal counts also keep cases[i] in
    // range below.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& line = lines[i];
        // Finds the first match, which is the logger's own header, and not the forged one inside
        // the first message. The 9 added below is the length of this marker.
        const size_t start = line.find("] [info] ");
        ASSERT_NE(start, std::string::npos);
        const std::string message = line.substr(start + 9);
        EXPECT_LE(message.size(), Common::kLogLineBytes);
        // The cut removes the closing ">". The opening "<" counts towards the cap, hence the "- 1"
        // in the expected text: 1 + (cap - mark - 1) + mark is exactly the cap.
        if (cases[i].name == "ten megabytes") {
            EXPECT_EQ(message, "<" + cases[i].written);
        } else {
            EXPECT_EQ(message, "<" + cases[i].written + ">");
        }
        // Unsigned, so that UTF-8 bytes from 0x80 up pass; as signed values they would be negative
        // and fail.
        for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);
    }
}

// The cut never splits an escape or a UTF-8 sequence.
TEST(LogTextTest, SafeLineCutsBetweenCharacters) {
    // The units take 4, 3 and 1 bytes once written: an escape, a multi-byte character and a plain
    // letter.
    for (const std::string unit : {std::string("\x01"), std::string("✓"), std::string("x")}) {
        std::string text;
        while (text.size() < 3 * Common::kLogLineBytes) text += unit;
        const std::string safe = Common::SafeLogLine(text);
        ASSERT_LE(safe.size(), Common::kLogLineBytes);
        ASSERT_TRUE(safe.ends_with(Common::kLogCutMark));
        const std::string body = safe.substr(0, safe.size() - Common::kLogCutMark.size());
        const std::string escaped = unit == "\x01" ? "\\x01" : unit;
        // A remainder would mean that the cut fell inside a unit; the next check makes sure the
        // last one is intact.
        EXPECT_EQ(body.size() % escaped.size(), 0u);
        EXPECT_EQ(body.substr(body.size() - escaped.size()), escaped);
        EXPECT_TRUE(Common::IsLogLineSafe(safe));
    }
    // The cap is inclusive: a line of exactly kLogLineBytes passes and is returned unchanged,
    // without the cut mark, while one byte more is refused.
    EXPECT_TRUE(Common::IsLogLineSafe(std::string(Common::kLogLineBytes, 'a')));
    EXPECT_FALSE(Common::IsLogLineSafe(std::string(Common::kLogLineBytes + 1, 'a')));
    EXPECT_EQ(Common::SafeLogLine(std::string(Common::kLogLineBytes, 'a')),
              std::string(Common::kLogLineBytes, 'a'));
}
