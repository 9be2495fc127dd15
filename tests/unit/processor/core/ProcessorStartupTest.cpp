/*
 * Starts and stops a whole core on a temporary data folder and checks what it leaves behind:
 * databases, folders, rows, log text, threads and open files. A test prepares the INI, the
 * environment or rows first, because the core reads them while starting; it then looks at the
 * running core through the peer class, or ends it and reads the files. Ending matters as much as
 * starting, since the destructor does bookkeeping on the main database too. Rows for the main
 * database can go in only after one full turn has made its tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Config.h"
#include "common/tov/config.h"
#include "processor/conference/Conferences.h"
#include "processor/core/WorkTimer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "security/Fail2Ban.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/Process.h"
#include "support/ProcessorPeer.h"
#include "support/TempDir.h"

namespace {

using Peer = Processor::ProcessorPeer;
using mvtest::One;
using mvtest::Rows;
using mvtest::Shell;
using mvtest::Sql;

// Linux lists one entry per thread under /proc/self/task, so for that folder the result is the
// number of threads alive now.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Start gives out an owning pointer, so dropping it in Turn runs the destructor; when Turn
// returns, the stop bookkeeping is done and the files can be read.
class ProcessorStartupTest : public mvtest::CoreFixture {
protected:
    // One full turn of the service loop.
    void Turn() { Start().reset(); }
};

TEST_F(ProcessorStartupTest, EmptyFolderGetsEveryDatabase) {
    Turn();
    for (const char* file :
         {"main.db", "history.db", "security.db", "storage.db", "records.db", "stats.db"}) {
        EXPECT_TRUE(std::filesystem::exists(dir_.File(file))) << file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("storage")));
    const std::string golden = std::string(MV_SOURCE_DIR) + "/tests/unit/processor/core/golden/";
    // This is the same golden text as for the migration alone, so nothing else in a start may
    // alter the main schema.
    EXPECT_EQ(Shell(Main(), ".schema"), mvtest::ReadFile(golden + "main.schema"));
    EXPECT_EQ(Shell(dir_.File("history.db"), ".schema"),
              mvtest::ReadFile(golden + "history.schema"));
    const std::string system = logs_.System();
    for (const std::string& line :
         {"Database paths configured (main: " + Main() + ", security: " + dir_.File("security.db") +
              ", storage: " + dir_.File("storage.db") + ", history: " + dir_.File("history.db") +
              ", records: " + dir_.File("records.db") + ", statistics: " + dir_.File("stats.db") +
              ", api: " + dir_.File("api.db") + ")",
          "Connected to main database (path: " + Main() + ")",
          "History database is ready (path: " + dir_.File("history.db") + ")",
          "Main database updated (path: " + Main() + ", from: 1.4.180428, to: 3.0.261217)",
          std::string("Fail2Ban configured (enabled: Y)"), std::string("Fail2Ban started")}) {
        EXPECT_NE(system.find(line), std::string::npos) << line;
    }
}

TEST_F(ProcessorStartupTest, SecondStartChangesNothing) {
    Turn();
    // Taken after the core has ended, so the writes of its first stop are part of what the second
    // turn must leave alone.
    const std::string main = Shell(Main(), ".dump");
    const std::string history = Shell(dir_.File("history.db"), ".dump");
    Turn();
    EXPECT_EQ(Shell(Main(), ".dump"), main);
    EXPECT_EQ(Shell(dir_.File("history.db"), ".dump"), history);
    EXPECT_NE(logs_.System().find("Main database is up to date (path: " + Main() +
                                  ", version: 3.0.261217)"),
              std::string::npos);
}

TEST_F(ProcessorStartupTest, FirstRunBookkeeping) {
    WriteIni("[Network]\nIP=198.51.100.7\n");
    Turn();
    const std::string kRows =
        "select key, value from enterprise where key in "
        "('install_sended', 'current_version', 'first_run_completed', "
        "'addr_for_clients', 'id_range_updated') order by key";
    // The IP of the INI became the address for clients. The current_version here is separate from
    // the schema version in db_version, which the migration moves on its own.
    EXPECT_EQ(Rows(Main(), kRows, 2),
              (std::vector<std::string>{"addr_for_clients|198.51.100.7",
                                        "current_version|3.0.260806", "first_run_completed|1",
                                        "id_range_updated|0", "install_sended|1"}));

    // An upgrade: only the version is brought forward; the address is not written again.
    Sql(Main(), "update enterprise set value = '3.0.1' where key = 'current_version'");
    WriteIni("[Network]\nIP=203.0.113.1\n");
    Turn();
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'current_version'"),
              "3.0.260806");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'addr_for_clients'"),
              "198.51.100.7");

    // Without Installed, every end of the core marks the install notice as not sent.
    WriteIni("", "0");
    Turn();
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'install_sended'"), "0");
}

TEST_F(ProcessorStartupTest, LoadsSettingsConferencesAndUsers) {
    // Makes the tables and the rows that the updates below change; an update of a missing row
    // would do nothing.
    Turn();
    Sql(Main(),
        "insert into enterprise (key, value) values ('name', 'Acme'), ('id', 'srv-1'), "
        "('email', 'admin@example.org')");
    Sql(Main(), "update enterprise set value = 'true' where key = 'allow_register_on_client'");
    Sql(Main(), "update enterprise set value = '1' where key = 'show_number_on_contact_list'");
    Sql(Main(),
        "insert into clients (id, name, login, password, number, grants, time_limit, "
        "type, deleted) values (1, 'Ann', 'ann', 'h1', 101, 5, 60, 1, NULL), "
        "(2, 'Bob', 'bob', 'h2', 102, 0, 0, 1, NULL), "
        "(3, 'Gone', 'gone', 'h3', 103, 0, 0, 1, 1)");
    // Groups 10 and 11 have an owner and are private to Ann and Bob; group 12 has owner 0 and is
    // shared.
    Sql(Main(),
        "insert into groups (id, parent_id, tag, name, grants, owner_id) values "
        "(10, 0, 'Ann', 'ann', 2, 1), (11, 0, 'Bob', 'bob', 2, 2), "
        "(12, 0, 'team', 'Team', 0, 0)");
    // Puts Ann into Bob's private group 11 too, a membership the load has to pass over.
    Sql(Main(),
        "insert into client_groups (client_id, group_id) values (1, 10), (1, 12), "
        "(1, 11), (2, 11)");
    Sql(Main(),
        "insert into conferences (id, founder_id, name, tag, descr, type, grants, "
        "deleted) values (7, 1, 'Daily', 'daily', 'd', 1, 3, NULL), "
        "(8, 1, 'Old', 'old', '', 1, 0, 1)");
    // The ranks run against the user ids, so the member list 2, 1 can't come from sorting by user.
    Sql(Main(),
        "insert into conference_clients (conference_id, client_id, rank, grants) values "
        "(7, 2, 1, 9), (7, 1, 2, 4), (8, 1, 1, 0)");
    WriteIni("[Network]\nAddress=conf.example.org\n");

    auto core = Start();
    const auto settings = Processor::ProcessorPeer::Settings(*core);
    EXPECT_EQ(settings.companyName, "Acme");
    EXPECT_EQ(settings.serverId, "srv-1");
    EXPECT_EQ(settings.adminEmail, "admin@example.org");
    EXPECT_FALSE(settings.allowRegisterOnClient);  // only "1" counts
    EXPECT_FALSE(core->GetAllowRegisterOnClient());
    EXPECT_TRUE(settings.showNumberOnContactList);
    EXPECT_EQ(settings.serverAddress, "conf.example.org");
    EXPECT_EQ(settings.bindAddress, "conf.example.org");

    auto& confs = Processor::ProcessorPeer::Conferences(*core);
    EXPECT_EQ(confs.GetConferenceId(Processor::ConferenceKey::Tag("daily")), 7);
    EXPECT_EQ(confs.GetConferenceGrants(Processor::ConferenceKey::Tag("daily")), 3u);
    // A tag that is not loaded gives -1; conference 8 is marked deleted, so the load skipped it.
    EXPECT_EQ(confs.GetConferenceId(Processor::ConferenceKey::Tag("old")), -1);
    std::vector<std::string> members;
    for (const auto& m : confs.GetMembers(Processor::ConferenceKey::Tag("daily")))
        members.push_back(std::to_string(m.id));
    EXPECT_EQ(members, (std::vector<std::string>{"2", "1"}));

    auto& users = Processor::ProcessorPeer::Users(*core);
    const auto ann = users.GetClient(int64_t{1});
    EXPECT_EQ(ann.login, "ann");
    EXPECT_EQ(ann.grants, 5u);
    EXPECT_EQ(ann.time_limit, 60u);
    std::vector<int64_t> groups;
    for (const auto& g : ann.groups) groups.push_back(g.id);
    // Own private group first, then the memberships; Bob's private group is not Ann's.
    EXPECT_EQ(groups, (std::vector<int64_t>{10, 12}));
    EXPECT_EQ(users.GetClient(int64_t{3}).id, -1);  // deleted users are not loaded
    EXPECT_EQ(Processor::ProcessorPeer::ConferenceArea(*core).GetUsersConferenceOrder(1, 7), 2u);
    EXPECT_EQ(Processor::ProcessorPeer::ConferenceArea(*core).GetUsersConferenceGrants(2, 7), 9u);
    // User 3 is no member of conference 7, and that reads as 0, the same as a member without
    // grants.
    EXPECT_EQ(Processor::ProcessorPeer::ConferenceArea(*core).GetUsersConferenceGrants(3, 7), 0u);
}

TEST_F(ProcessorStartupTest, StartAndStopLeaveNoThreadsOrOpenFiles) {
    // A thread started and joined first: a runtime that adds a helper thread of its own on the
    // first thread creation (ThreadSanitizer does) has it in place before the count is taken.
    std::thread([] {}).join();
    const size_t threads = CountEntries("/proc/self/task");
    for (int turn = 0; turn < 2; ++turn) {
        auto core = Start();
        EXPECT_TRUE(Peer::WorkTimer(*core).IsRunning());
        EXPECT_GT(CountEntries("/proc/self/task"), threads);
        core.reset();
        // The count is read right after the destructor, so the threads have to be joined by then,
        // not just told to stop.
        EXPECT_EQ(CountEntries("/proc/self/task"), threads);
        EXPECT_EQ(mvtest::OpenFilesUnder(dir_.path()), 0u);
    }
}

TEST_F(ProcessorStartupTest, BansSurviveARestartOfTheCore) {
    {
        // The inner scope ends the first core, so the second one can know of the ban only from
        // security.db.
        auto core = Start();
        for (int i = 0; i < 5; ++i) {
            // The failures come in under the IPv6-mapped form, yet the check and the stored row
            // use the plain IPv4 form: both count as one address. Five failures are enough for a
            // ban.
            Peer::Fail2Ban(*core).AddFail("::ffff:192.0.2.33",
                                          Security::InterfaceType::ClientApplication);
        }
    }
    auto core = Start();
    EXPECT_TRUE(Peer::Fail2Ban(*core).CheckBanned("192.0.2.33",
                                                  Security::InterfaceType::ClientApplication));
    EXPECT_EQ(One(dir_.File("security.db"), "select address from bans"), "192.0.2.33");
}

TEST_F(ProcessorStartupTest, Fail2BanSwitchedOffCreatesNoSecurityDb) {
    // Set before the start, which reads the switch, logs it and decides whether security.db is
    // made.
    mvtest::SetEnv("MV_FAIL2BAN", "0");
    auto core = Start();
    for (int i = 0; i < 5; ++i) {
        Peer::Fail2Ban(*core).AddFail("192.0.2.34", Security::InterfaceType::ClientApplication);
    }
    EXPECT_FALSE(Peer::Fail2Ban(*core).CheckBanned("192.0.2.34",
                                                   Security::InterfaceType::ClientApplication));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("security.db")));
    EXPECT_NE(logs_.System().find("Fail2Ban configured (enabled: N)"), std::string::npos);
}

TEST_F(ProcessorStartupTest, FailedStartsSayWhy) {
    struct Case {
        const char* name;
        const char* storageType;  // MV_STORAGE_TYPE
        std::string mainDb;
        std::string error;
    };
    const std::string d = dir_.path().string();
    // One file serves two cases: as junk.db/main.db it stands where a folder is needed, and as
    // junk.db it is opened as a database and refused, since its bytes are no SQLite header.
    mvtest::WriteFile(dir_.File("junk.db"), std::string(4096, 'x'));
    const Case kCases[] = {
        {"unsupported storage", "s3", "main.db",
         "Can't initialize object storage (type: s3, root: "},
        {"main database folder blocked by a file", "fs", "junk.db/main.db",
         "Can't create the folder \"" + d + "/junk.db\" of the main database \"" + d +
             "/junk.db/main.db\": \"" + d + "/junk.db\" is not a directory"},
        {"main database is no database", "fs", "junk.db",
         "Can't connect to main database \"" + d + "/junk.db\", error code: 26"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ::setenv("MV_STORAGE_TYPE", c.storageType, 1);
        // The environment is read through a stored copy, so it has to be loaded again after
        // setenv.
        Common::ReloadEnv();
        WriteIni("", "0", c.mainDb);
        auto core = std::make_unique<Processor::Processor>();
        EXPECT_FALSE(core->Run());
        core.reset();  // the destructor's bookkeeping must not create a main database
        EXPECT_NE(logs_.Error().find(c.error), std::string::npos) << logs_.Error();
        // In the first case main.db is the configured path, so merely opening it in the destructor
        // would create it; Installed is 0, which is the setting that makes the stop write.
        EXPECT_FALSE(std::filesystem::exists(dir_.File("main.db")));
    }
    ::unsetenv("MV_STORAGE_TYPE");
    // Later tests run in the same process and would otherwise start with the last storage type.
    Common::ReloadEnv();
}

// A service runs in "/": no relative path may mean the working folder, and a fresh data folder
// needs no preparation.
TEST_F(ProcessorStartupTest, DatabasesLandInTheirFoldersMadeWhenMissing) {
    struct Case {
        const char* name;
        std::string db;                   // section Db, "" for none
        // The first one has to be the main database, because the log check below takes files[0] as
        // its path.
        std::vector<std::string> files;   // under the case's folder
        std::vector<std::string> folders; // made by the start, under the case's folder
    };
    // A relative MainDb goes below the install path. The others go to the main folder only when
    // MainDb is absolute: db/main.db and h/history.db give inst/db and inst/h, while @/a/b/main.db
    // and r/records.db give a/b/r/records.db.
    const Case kCases[] = {
        {"no Db section", "",
         {"inst/main.db", "inst/history.db", "inst/security.db", "inst/storage.db",
          "inst/records.db", "inst/stats.db"},
         {"inst", "st", "st/deep"}},
        {"relative paths", "MainDb=db/main.db\nHistoryDb=h/history.db\nSecurityDb=s/security.db\n",
         {"inst/db/main.db", "inst/h/history.db", "inst/s/security.db", "inst/storage.db",
          "inst/records.db", "inst/stats.db"},
         {"inst", "inst/db", "inst/h", "inst/s"}},
        {"absolute paths in missing folders",
         "MainDb=@/a/b/main.db\nHistoryDb=@/h/history.db\nRecordsDb=r/records.db\n",
         {"a/b/main.db", "h/history.db", "a/b/security.db", "a/b/storage.db",
          "a/b/r/records.db", "a/b/stats.db"},
         {"a", "a/b", "h", "a/b/r"}},
    };
    const auto cwd = std::filesystem::current_path();
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path base = dir_.path() / ("case" + std::to_string(n++));
        std::filesystem::create_directories(base / "work");
        // The turn starts in an empty working folder, which has to be still empty at the end; a
        // relative path opened as it stands would leave a file there.
        std::filesystem::current_path(base / "work");
        std::string db = c.db;
        // The case's folder is known only at run time, so @ stands for it in the table; the loop
        // puts it in for each @.
        for (size_t at; (at = db.find('@')) != std::string::npos;) db.replace(at, 1, base.string());
        mvtest::WriteFile(ini_, "[User]\nInstalled=1\nInstallPath=" + (base / "inst").string() +
                                    "\n[Storage]\nRoot=" + (base / "st/deep").string() + "\n" +
                                    (db.empty() ? "" : "[Db]\n" + db));
        ASSERT_TRUE(tov::config::use_ini_file(ini_));
        Turn();
        std::filesystem::current_path(cwd);
        for (const std::string& file : c.files) {
            EXPECT_TRUE(std::filesystem::is_regular_file(base / file)) << file;
        }
        for (const std::string& folder : c.folders) {
            // Compared for equality, so rights for group or others fail the test just as missing
            // owner rights do.
            const auto perms = std::filesystem::status(base / folder).permissions();
            EXPECT_EQ(perms, std::filesystem::perms::owner_all) << folder;
        }
        EXPECT_TRUE(std::filesystem::is_empty(base / "work"));
        EXPECT_NE(logs_.System().find("Database paths configured (main: " +
                                      (base / c.files[0]).string() + ","),
                  std::string::npos);
    }
}

// The history database is required: if its tables can't be made, Run returns false. They are made
// together, so call_stats, which has no clash of its own, must be absent too.
TEST_F(ProcessorStartupTest, HistoryTablesThatCannotBeCreatedFailTheStart) {
    // An index already holds the table's name, so the table cannot be made.
    Sql(dir_.File("history.db"), "create table t (a integer)");
    Sql(dir_.File("history.db"), "create index messages on t(a)");
    auto core = std::make_unique<Processor::Processor>();
    EXPECT_FALSE(core->Run());
    EXPECT_NE(logs_.Error().find("Can't create the tables of history database \"" +
                                 dir_.File("history.db") +
                                 "\": there is already an index named messages"),
              std::string::npos)
        << logs_.Error();
    // Nothing of the failed creation was kept.
    EXPECT_EQ(One(dir_.File("history.db"),
                  "select count(*) from sqlite_master where name = "
                  "'call_stats'"),
              "0");
}

TEST_F(ProcessorStartupTest, RestartRequestIsReportedOnce) {
    // The flag works without Run. Reading it also clears it, so a caller gets true once per
    // request.
    Processor::Processor core;
    EXPECT_FALSE(core.GetNeedRestart());
    Peer::RequestRestart(core);
    EXPECT_TRUE(core.GetNeedRestart());
    EXPECT_FALSE(core.GetNeedRestart());
}

// The start-up and stop bookkeeping on the enterprise table goes on when a write fails, but the
// failure is logged, and the first-run rows are kept all together or not at all.
TEST_F(ProcessorStartupTest, FailedBookkeepingWritesAreLogged) {
    Turn();
    struct Case {
        const char* name;
        const char* setUp;
        const char* refusedKey;  // updates of this enterprise row are refused
        const char* installed;   // the INI's Installed
        const char* logged;
        const char* row;  // an enterprise row and its value afterwards
        const char* value;
    };
    // The cases share one database and their order counts. The first leaves install_sended at 0;
    // the second, with Installed 1 and that row no longer refused, sets it to 1; the third needs
    // that 1 to show that the refused write at the stop changed nothing.
    const Case kCases[] = {
        {"install notice marked", "update enterprise set value = '0' where key = 'install_sended'",
         "install_sended", "1", "FirstRunActions :: install_sended was not stored",
         "install_sended", "0"},
        {"first-run rows", "update enterprise set value = '0' where key = 'first_run_completed'",
         "current_version", "1", "FirstRunActions :: First-run bookkeeping was not stored",
         "first_run_completed", "0"},
        {"removal marked at the stop", "select 1", "install_sended", "0",
         "Processor :: install_sended was not stored", "install_sended", "1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Must come before the trigger, which would refuse the first case's own update.
        Sql(Main(), c.setUp);
        // The abort takes back the statement and hands its text to the caller, which is why the
        // logged line ends in refused.
        Sql(Main(),
            std::string("create trigger refuse before update on enterprise when new.key = '") +
                c.refusedKey + "' begin select raise(abort, 'refused'); end");
        WriteIni("", c.installed);
        // The captured log keeps growing, so only the text from here on belongs to this turn.
        const size_t before = logs_.Error().size();
        Turn();
        EXPECT_NE(logs_.Error().substr(before).find(std::string(c.logged) + " (path: " + Main() +
                                                    "): refused"),
                  std::string::npos)
            << logs_.Error().substr(before);
        EXPECT_EQ(
            One(Main(), std::string("select value from enterprise where key = '") + c.row + "'"),
            c.value);
        // The next case sets its own rows and makes a trigger of the same name.
        Sql(Main(), "drop trigger refuse");
    }
}

}  // namespace
