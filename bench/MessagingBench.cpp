// Chat messages end to end through the core with 100 clients online (a batch from one client:
// checks, one history transaction, the delivery written to the recipient's session and the
// notice to the sender's), beside one bare insert-and-commit into the same table; and the
// latency of one history page in a database of 1,000,000 messages, beside the same page in a
// database of 1,000 messages (a page should cost the same however long the history) and beside
// the same rows read by a plain indexed query.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/IWSSession.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadMessages.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kClients = 100;
constexpr int64_t kFirstUser = 2000;
constexpr int kHistoryRows = 1000000;
constexpr int kSmallHistoryRows = 1000;
// A fifth of the rows are in the one chat that is paged.
constexpr int64_t kPagedA = 1001;
constexpr int64_t kPagedB = 1002;

// Counts what it is sent; keeps nothing.
class CountingSession : public IWSSession {
public:
    void write(std::string&& message) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(message.data());
    }
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "1"; }
    std::atomic<int64_t> frames{0};
};

struct Core {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::vector<std::shared_ptr<CountingSession>> sessions;
    std::shared_ptr<CountingSession> pager = std::make_shared<CountingSession>();
    std::atomic<int64_t> next{0};

    explicit Core(int historyRows) {
        mvtest::ClearCoreOverrides();
        if (!mvtest::UseCoreIni(dir, dir.File("mvserver.conf"), {.fail2ban = false})) std::abort();
        core = std::make_unique<Processor::Processor>();
        if (!core->Run()) std::abort();
        // Everyone in the base group (made with the main database): each may write to all.
        const std::vector<Proto::Group> base{Proto::Group(1)};
        for (int i = 0; i < kClients; ++i) {
            const int64_t id = kFirstUser + i;
            const std::string login = "user" + std::to_string(i);
            Processor::ProcessorPeer::Users(*core).AddUser(id, Proto::MemberType::User, i + 10,
                                                           login, "", login, base, 0, 0);
            auto s = std::make_shared<CountingSession>();
            Processor::ProcessorPeer::Clients(*core).AddClient(
                s, Proto::MemberType::User, login, login, id, base, 0, 0, 0, "k", "", "");
            sessions.push_back(s);
        }
        Processor::ProcessorPeer::Users(*core).AddUser(kPagedA, Proto::MemberType::User, 1, "a", "",
                                                       "A", {}, 0, 0);
        Processor::ProcessorPeer::Clients(*core).AddClient(pager, Proto::MemberType::User, "a", "A",
                                                           kPagedA, {}, 0, 0, 0, "k", "", "");
        FillHistory(historyRows);
    }

    // A fifth of the rows in one chat between A and B, the rest spread over 1,000 others.
    void FillHistory(int rows) {
        db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::HistoryDbPath(*core));
        db::transaction tx(conn);
        if (!tx.start()) std::abort();
        db::query q(conn);
        q.prepare(
            "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
            "conference_tag, text_value, status) values (?, ?, 1, ?, ?, ?, '', 'some words', 3)");
        for (int i = 0; i < rows; ++i) {
            int64_t from = 0;
            int64_t to = 0;
            if (i % 5 == 0) {
                from = i % 2 ? kPagedA : kPagedB;
                to = i % 2 ? kPagedB : kPagedA;
            } else {
                from = 5000 + i % 1000;
                to = 7000 + i % 1000;
            }
            db::bind(q, "h" + std::to_string(i), 1000000 + i / 3, from, from, to);
            if (!db::run(q)) std::abort();
        }
        q.close();
        if (!tx.commit()) std::abort();
    }
};

[[noreturn]] void Fail(const char* what, const db::result& r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.message().c_str());
    std::abort();
}

Core& Shared() {
    static Core core(kHistoryRows);
    return core;
}

Core& Small() {
    static Core core(kSmallHistoryRows);
    return core;
}

void BM_DeliveryEndToEnd100(benchmark::State& state) {
    Core& c = Shared();
    int64_t undelivered = 0;
    for (auto _ : state) {
        const int64_t n = c.next.fetch_add(1);
        const int from = static_cast<int>(n % kClients);
        const int to = (from + 1 + static_cast<int>(n / kClients) % (kClients - 1)) % kClients;
        Proto::Message m;
        m.guid = "bench-" + std::to_string(n);
        m.type = static_cast<Proto::MessageType>(1);
        m.status = Proto::MessageStatus::New;
        m.subscriber_id = kFirstUser + to;
        m.text = "hello there";
        const int64_t before = c.sessions[to]->frames.load();
        c.core->DeliveryMessages(c.sessions[from], Proto::DELIVERY_MESSAGES::Command(m));
        if (c.sessions[to]->frames.load() == before) ++undelivered;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["undelivered"] = static_cast<double>(undelivered);
}
BENCHMARK(BM_DeliveryEndToEnd100)->Threads(8)->UseRealTime()->MinTime(2.0);

// Reference: the store alone, one row and one commit, on the same file.
void BM_BareInsertCommit(benchmark::State& state) {
    Core& c = Shared();
    db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::HistoryDbPath(*c.core));
    for (auto _ : state) {
        db::transaction tx(conn);
        if (const db::result r = tx.start(); !r) Fail("begin", r);
        if (const db::result r = db::exec(conn,
                      "insert into messages (guid, dt, type, author_id, sender_id, "
                      "subscriber_id, conference_tag, text_value, status) values (?, 1, 1, 1, 1, "
                      "2, '', 'hello there', 3)",
                      "bare-" + std::to_string(c.next.fetch_add(1)));
            !r)
            Fail("insert", r);
        if (const db::result r = tx.commit(); !r) Fail("commit", r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertCommit)->Threads(8)->UseRealTime()->MinTime(2.0);

// One page of 100 of the chat that holds a fifth of the rows (200,000 of 1,000,000, or 200 of
// 1,000): the newest, and one half-way back (cursor). Arguments: the database's rows, cursor.
void BM_HistoryPage(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Core& c = rows == kSmallHistoryRows ? Small() : Shared();
    Proto::LOAD_MESSAGES::Command r;
    r.contact_id = kPagedB;
    r.limit = 100;
    if (state.range(1) != 0) {
        r.before_dt = 1000000 + rows / 6;
        r.before_guid = "h" + std::to_string(rows / 2);
    }
    const int64_t before = c.pager->frames.load();
    for (auto _ : state) c.core->LoadMessages(c.pager, r);
    if (c.pager->frames.load() - before != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a page was not answered");
}
BENCHMARK(BM_HistoryPage)
    ->Args({kSmallHistoryRows, 0})
    ->Args({kHistoryRows, 0})
    ->Args({kSmallHistoryRows, 1})
    ->Args({kHistoryRows, 1})
    ->UseRealTime();

// Reference: the same 101 rows of one direction read by one indexed query, nothing else.
void BM_IndexedRead101(benchmark::State& state) {
    Core& c = Shared();
    db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::HistoryDbPath(*c.core));
    for (auto _ : state) {
        db::query q(conn);
        q.prepare(
            "select guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
            "text_value, data_preview, data_url, status from messages where sender_id = ? and "
            "subscriber_id = ? order by dt desc, guid desc limit 101");
        db::bind(q, kPagedA, kPagedB);
        int rows = 0;
        while (q.step()) rows += q.get_string(0).size() > 0;
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_IndexedRead101)->UseRealTime();

// What a page paid for its chat's total before the totals were kept: the count over the chat's
// rows in both directions, read from the chat's index. Argument: the database's rows.
void BM_ChatCountByRows(benchmark::State& state) {
    Core& c = state.range(0) == kSmallHistoryRows ? Small() : Shared();
    db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::HistoryDbPath(*c.core));
    for (auto _ : state) {
        db::query q(conn);
        q.prepare(
            "select count(*) from messages where ((sender_id = ? and subscriber_id = ?) or "
            "(sender_id = ? and subscriber_id = ?)) and status != 6 and type != 14");
        db::bind(q, kPagedA, kPagedB, kPagedB, kPagedA);
        int64_t n = 0;
        if (q.step()) n = q.get_int64(0);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ChatCountByRows)->Arg(kSmallHistoryRows)->Arg(kHistoryRows)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    Small();
    Shared();
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_DeliveryEndToEnd100/min_time:2.000/real_time/threads:8",
          "BM_BareInsertCommit/min_time:2.000/real_time/threads:8"},
         {"BM_HistoryPage/1000000/0/real_time", "BM_IndexedRead101/real_time"},
         {"BM_HistoryPage/1000000/1/real_time", "BM_IndexedRead101/real_time"},
         {"BM_HistoryPage/1000000/0/real_time", "BM_HistoryPage/1000/0/real_time"},
         {"BM_HistoryPage/1000000/1/real_time", "BM_HistoryPage/1000/1/real_time"}});
}
