#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "processor/core/VendorService.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"
#include "support/Slowdown.h"
#include "tests/unit/transport/http/TestPeers.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Peer = Processor::ProcessorPeer;
using mvtest::One;
using mvtest::Sql;
using TestPeers::Process;

// A TCP port on 127.0.0.1 that accepts connections and never answers; Accept tells when a
// client has connected.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int c : accepted) ::close(c);
        ::close(fd);
    }
    bool Accept(std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) accepted.push_back(c);
        return c >= 0;
    }
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> accepted;
};

// The fake vendor service (HTTPS with a test CA) and a service that accepts and never answers,
// shared by the suite. Each test starts with an empty request log and no prepared replies.
class VendorServiceTest : public mvtest::CoreFixture {
protected:
    VendorServiceTest() : CoreFixture({.fail2ban = false}) {}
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
        CoreFixture::SetUp();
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
    // A service at the fake's address, trusting the test CA, with short time limits.
    static Processor::VendorService::Config Config(uint16_t port) {
        Processor::VendorService::Config config;
        config.webURL = "https://127.0.0.1:" + std::to_string(port);
        config.caFile = tools_ + "/ca.pem";
        config.timeout = 2s;
        return config;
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

    static inline std::string tools_;
    static inline std::unique_ptr<Process> vendor_, stalled_;
    static inline uint16_t port_ = 0, stalledPort_ = 0;
};

TEST_F(VendorServiceTest, FirstStartSendsTheInstallNoticeAndTakesTheRanges) {
    WriteIni(VendorIni(port_));
    Reply("range", R"({"users":5000,"conferences":"7000","groups":9000})");
    auto core = Start();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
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
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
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
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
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
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{
                  "GET /server/updcheck/?version=3.0.260806&customer=Acme%20%26%20Co&os=Linux"
                  "&email=admin%2bx%40example.org&callscount=2&avgtime=60&mintime=30&maxtime=90"}));
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("has_updates"), true);

    // Checked less than a day ago: nothing is sent.
    core->CheckUpdates();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 1u);

    // A day later, a reply without the marker clears the flag.
    Sql(Main(), "update enterprise set value = '" + std::to_string(now - 86400) +
                    "' where key = 'last_check_time'");
    Reply("updcheck", "none");
    core->CheckUpdates();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Json::parse(core->GetServerInfo(false)).at("has_updates"), false);
}

TEST_F(VendorServiceTest, DisabledCheckClearsTheFlagAndSendsNothing) {
    WriteIni(VendorIni(port_, "DisableCheck=1\n"));
    auto core = Start();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    mvtest::WriteFile(tools_ + "/requests.log", "");
    Peer::Vendor(*core).SetHasUpdates(true);
    core->CheckUpdates();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(Peer::Vendor(*core).HasUpdates());
}

TEST_F(VendorServiceTest, NoAddressMeansNoCallAtAll) {
    WriteIni("[User]\nInstalled=0\n");
    Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
    auto core = Start();
    EXPECT_FALSE(Peer::Vendor(*core).HasWebService());
    EXPECT_FALSE(Peer::Vendor(*core).HasApiService());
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
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(One(Main(), "select value from enterprise where key = 'id_range_updated'"), "0");
}

// Every call goes through the server's HTTP client: a failed exchange is reported by the
// client's HTTPS transport, in its own form, with the cause (certificate, time limit, refusal).
TEST_F(VendorServiceTest, CallsGoThroughTheHttpClient) {
    struct Case {
        const char* name;
        uint16_t port;
        bool trustTestCA;
        std::string log;
    };
    const Case kCases[] = {
        {"untrusted certificate", port_, false, "HttpsImplDirect :: handshake error: (v: "},
        {"silent service", stalledPort_, true,
         "HttpsImplDirect :: handshake error: (v: 110, m:Connection timed out)"},
        {"nothing listening", TestPeers::FreePort(), true,
         "HttpsImplDirect :: connect error: (v: 111, m:Connection refused)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Processor::VendorService::Config config;
        config.apiURL = "https://127.0.0.1:" + std::to_string(c.port);
        if (c.trustTestCA) config.caFile = tools_ + "/ca.pem";
        // Long enough for a loopback handshake in this build; the silent service still runs out.
        config.timeout = mvtest::Scaled(300ms);
        Reply("range", R"({"users":5000,"conferences":7000,"groups":9000})");
        EXPECT_EQ(Processor::VendorService(config).FetchFromApi("/server/range/"), "");
        EXPECT_NE(logs_.Error().find(c.log), std::string::npos) << logs_.Error();
    }
    EXPECT_TRUE(Requests().empty());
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

// Notices leave one at a time in the order they were posted, and the end lets the ones still
// waiting go out within its grace period.
TEST_F(VendorServiceTest, NoticesLeaveInOrderAndTheEndDrainsTheQueue) {
    constexpr int kNotices = 6;
    {
        Processor::VendorService vendor(Config(port_));
        for (int i = 0; i < kNotices; ++i) {
            if (i == 3) vendor.PostUpdateCheck("/server/updcheck/?n=3");
            vendor.PostNotice("/server/update/", "n=" + std::to_string(i));
        }
    }  // the end: the queue drains before the object goes
    std::vector<std::string> expected;
    for (int i = 0; i < kNotices; ++i) {
        if (i == 3) expected.push_back("GET /server/updcheck/?n=3");
        expected.push_back("POST /server/update/ n=" + std::to_string(i));
    }
    EXPECT_EQ(Requests(), expected);
    EXPECT_EQ(logs_.Error(), "");
}

// A service that accepts and never answers holds the sender for the exchange's time limits. The
// end waits its grace period for the queue, drops (and logs) what still waits, and then waits
// only for the exchange under way.
TEST_F(VendorServiceTest, EndDropsWhatStillWaitsAfterTheGracePeriod) {
    Listener hang;
    Processor::VendorService::Config config = Config(hang.port);
    config.timeout = 2s;
    config.stopGrace = 300ms;
    auto vendor = std::make_unique<Processor::VendorService>(config);
    for (int i = 0; i < 3; ++i) vendor->PostNotice("/server/update/", "n=" + std::to_string(i));
    ASSERT_TRUE(hang.Accept(10s));  // the first notice is under way
    const auto stop = std::chrono::steady_clock::now();
    vendor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, config.timeout + 1s);
    EXPECT_EQ(mvtest::LogCapture::CountLines(logs_.Error(),
                                     "WorkQueue vendor: 2 waiting tasks dropped at "
                                     "stop\n"),
              1u)
        << logs_.Error();
}

// The update check's database steps report their own failure and send nothing.
TEST_F(VendorServiceTest, UpdateCheckWhoseDatabaseFailsSaysSoAndSendsNothing) {
    WriteIni(VendorIni(port_));
    auto core = Start();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    mvtest::WriteFile(tools_ + "/requests.log", "");
    for (const char* event : {"insert", "update"}) {
        Sql(Main(), std::string("create trigger refuse_") + event + " before " + event +
                        " on enterprise begin select raise(abort, 'refused'); end");
    }
    core->CheckUpdates();
    ASSERT_TRUE(Peer::Vendor(*core).WaitIdle(10s));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(mvtest::LogCapture::CountLines(logs_.Error(),
                                     "Processor::CheckUpdates :: main database write failed: "
                                     "refused\n"),
              1u)
        << logs_.Error();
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
