#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/core/VendorService.h"
#include "tests/unit/transport/http/TestPeers.h"
#include "support/CoreTestUtil.h"
#include "unit/transport/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using mvtest::One;
using mvtest::Sql;
using TestPeers::Process;

// The fake vendor service (HTTPS with a test CA) and a service that accepts and never answers,
// shared by the suite. Each test starts with an empty request log and no prepared replies.
class VendorServiceTest : public mvtest::CoreTest {
protected:
    static void SetUpTestSuite() {
        tools_ = TestPeers::MakeTempDir();
        Process certs({"/usr/bin/python3", TestPeers::ToolPath("make_test_certs.py"), tools_});
        certs.WaitForLine("never", 30s);  // runs to its end
        std::filesystem::create_directories(tools_ + "/replies");
        auto start = [](std::vector<std::string> extra) {
            std::vector<std::string> argv{"/usr/bin/python3",
                                          TestPeers::ToolPath("fake_vendor_service.py"),
                                          "--cert",
                                          tools_ + "/server.pem",
                                          "--key",
                                          tools_ + "/server.key"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            auto p = std::make_unique<Process>(argv);
            const uint16_t port = p->WaitForPort();
            return std::make_pair(std::move(p), port);
        };
        std::tie(vendor_, port_) =
            start({"--log", tools_ + "/requests.log", "--replies", tools_ + "/replies"});
        std::tie(stalled_, stalledPort_) = start({"--stall"});
    }
    static void TearDownTestSuite() {
        vendor_.reset();
        stalled_.reset();
        std::filesystem::remove_all(tools_);
    }
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_NE(port_, 0);
        mvtest::WriteFile(tools_ + "/requests.log", "");
        std::filesystem::remove(tools_ + "/replies/range");
        std::filesystem::remove(tools_ + "/replies/updcheck");
    }

    static std::string VendorIni(uint16_t port, const std::string& extra = "") {
        const std::string url = "https://127.0.0.1:" + std::to_string(port);
        return "[Update]\nVendorWebService=" + url + "\nVendorApiService=" + url +
               "\nVendorCAFile=" + tools_ + "/ca.pem\nVendorTimeoutSec=2\n" + extra;
    }
    static void Reply(const std::string& name, const std::string& text) {
        mvtest::WriteFile(tools_ + "/replies/" + name, text);
    }
    // The requests the fake service received, as "METHOD path body".
    static std::vector<std::string> Requests() {
        std::vector<std::string> out;
        std::istringstream in(mvtest::ReadFile(tools_ + "/requests.log"));
        for (std::string line; std::getline(in, line);) {
            const Json r = Json::parse(line);
            out.push_back(
                r.at("method").get<std::string>() + " " + r.at("path").get<std::string>() +
                (r.at("body").get<std::string>().empty() ? ""
                                                         : " " + r.at("body").get<std::string>()));
        }
        return out;
    }
    static std::string Seq(const std::string& db, const char* table) {
        return One(db, std::string("select seq from sqlite_sequence where name = '") + table + "'");
    }

    LogCapture logs_;
    static inline std::string tools_;
    static inline std::unique_ptr<Process> vendor_, stalled_;
    static inline uint16_t port_ = 0, stalledPort_ = 0;
};

TEST_F(VendorServiceTest, FirstStartSendsTheInstallNoticeAndTakesTheRanges) {
    WriteIni(VendorIni(port_));
    Reply("range", R"({"users":5000,"conferences":"7000","groups":9000})");
    auto core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    // The notice goes out on the vendor link's thread, the range fetch on the start-up thread:
    // their order is not fixed.
    auto requests = Requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests,
              (std::vector<std::string>{"GET /server/range/",
                                        "POST /server/install/ version=3.0.260806&os=Linux"}));
    EXPECT_EQ(Seq(Main(), "clients"), "5000");
    EXPECT_EQ(Seq(Main(), "conferences"), "7000");
    EXPECT_EQ(Seq(Main(), "groups"), "9000");
    EXPECT_EQ(One(Main(), "select group_concat(id) from groups"), "9000");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "1");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'install_sended'"), "1");

    // The next start asks for nothing: the notice went out and the ranges are in place.
    core.reset();
    core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(VendorServiceTest, RenumberedMainGroupTakesItsMembersAlong) {
    Start().reset();  // without a service: the ranges stay to be fetched
    Sql(Main(), "insert into groups (id, parent_id, tag, name) values (2, 1, 'sub', 'Sub')");
    Sql(Main(), "insert into clients (id, login, name, group_id) values (10, 'ann', 'Ann', 1)");
    Sql(Main(), "insert into client_groups (client_id, group_id) values (10, 1)");
    WriteIni(VendorIni(port_));
    Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
    auto core = Start();
    EXPECT_EQ(One(Main(),
                  "select group_concat(id || ':' || parent_id) from "
                  "(select id, parent_id from groups order by id)"),
              "2:9000,9000:0");
    EXPECT_EQ(One(Main(), "select group_id from clients where id = 10"), "9000");
    EXPECT_EQ(One(Main(), "select group_id from client_groups where client_id = 10"), "9000");
    EXPECT_EQ(Seq(Main(), "clients"), "5000");
}

TEST_F(VendorServiceTest, RangeRepliesThatCannotBeUsedChangeNothing) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case kCases[] = {
        {"empty", ""},
        {"not JSON", "<html>"},
        {"no groups", R"({"users":5000,"conferences":7000})"},
        {"text that is no number", R"({"users":5000,"conferences":7000,"groups":"9k"})"},
        {"negative", R"({"users":-5,"conferences":7000,"groups":9000})"},
        {"below the ids handed out", R"({"users":5000,"conferences":7000,"groups":1})"},
        {"a fraction", R"({"users":5000.5,"conferences":7000,"groups":9000})"},
    };
    Start().reset();  // the databases, without a service
    Sql(Main(), "insert into groups (id, parent_id, tag, name) values (2, 1, 'sub', 'Sub')");
    WriteIni(VendorIni(port_));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Reply("range", c.reply);
        Start().reset();
        EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "0");
        EXPECT_EQ(One(Main(), "select group_concat(id) from groups"), "1,2");
        EXPECT_NE(logs_.Error().find("Can't set the id range"), std::string::npos);
    }
}

TEST_F(VendorServiceTest, DailyUpdateCheck) {
    WriteIni(VendorIni(port_));
    auto core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    Sql(Main(), "update enterprise set value = 'Acme & Co' where key = 'name'");
    Sql(Main(),
        "insert into enterprise (key, value) values ('name', 'Acme & Co'), "
        "('email', 'admin+x@example.org')");
    const long now = static_cast<long>(std::time(nullptr));
    Sql(dir_.File("history.db"),
        "insert into call_stats (conference_tag, client_id, time_start, time_end) values "
        "('a', 1, " +
            std::to_string(now - 100) + ", " + std::to_string(now - 70) + "), ('b', 1, " +
            std::to_string(now - 200) + ", " + std::to_string(now - 110) + "), ('old', 1, " +
            std::to_string(now - 90000) + ", " + std::to_string(now - 80000) + ")");
    mvtest::WriteFile(tools_ + "/requests.log", "");
    Reply("updcheck", "status: HASUPD 3.1");
    core->CheckUpdates();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{
                  "GET /server/updcheck/?version=3.0.260806&customer=Acme%20%26%20Co&os=Linux"
                  "&email=admin%2bx%40example.org&callscount=2&avgtime=60&mintime=30&maxtime=90"}));
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("has_updates"), true);

    // Checked less than a day ago: nothing is sent.
    core->CheckUpdates();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 1u);

    // A day later, a reply without the marker clears the flag.
    Sql(Main(), "update enterprise set value = '" + std::to_string(now - 86400) +
                    "' where key = 'last_check_time'");
    Reply("updcheck", "none");
    core->CheckUpdates();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("has_updates"), false);
}

TEST_F(VendorServiceTest, UpdateCheckWhoseTimeCannotBeStoredGoesOutAndIsLogged) {
    WriteIni(VendorIni(port_));
    auto core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    Sql(Main(),
        "create trigger refuse before insert on enterprise when new.key = 'last_check_time' "
        "begin select raise(abort, 'refused'); end");
    mvtest::WriteFile(tools_ + "/requests.log", "");
    core->CheckUpdates();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_NE(logs_.Error().find("CheckUpdates :: last_check_time was not stored: refused"),
              std::string::npos)
        << logs_.Error();
    EXPECT_EQ(One(Main(), "select count(*) from enterprise where key = 'last_check_time'"), "0");
}

TEST_F(VendorServiceTest, DisabledCheckClearsTheFlagAndSendsNothing) {
    WriteIni(VendorIni(port_, "DisableCheck=1\n"));
    auto core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    mvtest::WriteFile(tools_ + "/requests.log", "");
    core->Vendor().SetHasUpdates(true);
    core->CheckUpdates();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(core->Vendor().HasUpdates());
}

TEST_F(VendorServiceTest, NoAddressMeansNoCallAtAll) {
    WriteIni("[User]\nInstalled=0\n");
    Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
    auto core = Start();
    EXPECT_FALSE(core->Vendor().HasWebService());
    EXPECT_FALSE(core->Vendor().HasApiService());
    core->CheckUpdates();
    core.reset();
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "0");
}

TEST_F(VendorServiceTest, AddressesThatAreNotHttpsAreNotUsed) {
    for (const char* address : {"http://127.0.0.1:1", "ftp://x", "https://a b", "https://"}) {
        SCOPED_TRACE(address);
        WriteIni(std::string("[Update]\nVendorWebService=") + address + "\n");
        EXPECT_FALSE(
            Processor::VendorService(Processor::VendorService::FromSettings()).HasWebService());
    }
}

TEST_F(VendorServiceTest, ServiceWhoseCertificateIsNotTrustedIsNotTalkedTo) {
    // Without the test CA the system store decides, and it does not know the fake's issuer.
    const std::string url = "https://127.0.0.1:" + std::to_string(port_);
    WriteIni("[Update]\nVendorWebService=" + url + "\nVendorApiService=" + url + "\n");
    Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
    auto core = Start();
    ASSERT_TRUE(core->Vendor().WaitIdle(10s));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "0");
}

TEST_F(VendorServiceTest, RemovalNoticeOnlyWhenUninstalled) {
    WriteIni(VendorIni(port_));
    Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
    Start().reset();
    EXPECT_EQ(tov::config::get_string("User", "Installed", ""), "1");
    // Ordinary stops and restarts send nothing more than the first start did.
    Start().reset();
    EXPECT_EQ(Requests().size(), 2u);  // install notice and ranges

    WriteIni(VendorIni(port_) + "[User]\nInstalled=0\n");
    Start().reset();  // the end waits briefly for the notice to go out
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.back(), "POST /server/uninstall/ version=3.0.260806&os=Linux");
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'install_sended'"), "0");
}

TEST_F(VendorServiceTest, StalledServiceDelaysNothingBeyondItsLimits) {
    WriteIni(VendorIni(stalledPort_, "[User]\nInstalled=0\n"));
    const auto started = std::chrono::steady_clock::now();
    auto core = Start();  // the range fetch gives up after its time limit
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "0");
    // The update check only queues its request: the work timer's thread never waits for it.
    const auto check = std::chrono::steady_clock::now();
    core->CheckUpdates();
    EXPECT_LT(std::chrono::steady_clock::now() - check, 1s);
    const auto stop = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

}  // namespace
