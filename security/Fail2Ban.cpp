/*
 * Counts failed attempts per pair of address and interface type and turns enough of them within a
 * time window into a ban, kept in memory and in an SQLite table. Failures enter through AddFail or
 * EndAttempt, pass RecordFailure and reach Ban through MakeBanIfReady. TryBeginAttempt reserves a
 * slot before an attempt, so attempts under way count against the limit too, and EndAttempt gives
 * the slot back. Checks read only the memory records, which Start loads from the table. One mutex
 * guards the records, failures and slots, and the public methods normalise an address before using
 * it as a key.
 */
#include "security/Fail2Ban.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstring>

#include "common/Logger.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"

namespace Security {
namespace {

constexpr std::string_view kCreateBans =
    "CREATE TABLE \"bans\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"dt\" integer, "
    "\"address\" TEXT NOT NULL, \"interface_type\" INTEGER, \"status\" integer)";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX `bans_index` ON `bans` (`address`, `interface_type`)";
constexpr std::string_view kCreateVersion = "CREATE TABLE `db_version` (`db_version` TEXT)";
constexpr std::string_view kInsertBan =
    "insert into bans (dt, address, interface_type, status) values (?, ?, ?, ?)";
constexpr std::string_view kUpdateStatus =
    "update bans set status = ? where address = ? and interface_type = ?";
constexpr std::string_view kDeleteBan = "delete from bans where address = ? and interface_type = ?";

// Whole seconds since the epoch, so a dt stored by one process still has a meaning for the next,
// which a steady clock's reading would not.
int64_t WallClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs one statement on the bans table, its values bound in order, on a connection of its own.
template <typename... Args>
db::result WriteBans(const std::string& dbPath, std::string_view sql, const Args&... args) {
    db::connection conn(db::dbms::sqlite, dbPath);
    return db::exec(conn, sql, args...);
}

}  // namespace

std::string_view toString(InterfaceType type) {
    switch (type) {
        case InterfaceType::ClientApplication:
            return "ClientApplication";
        case InterfaceType::AdminPanel:
            return "AdminPanel";
        case InterfaceType::API:
            return "API";
        case InterfaceType::Mesh:
            return "Mesh";
    }
    // Reached by a value outside the enum, which LoadBans can produce by casting a stored number.
    return "Undefined";
}

std::string_view toString(BanStatus status) {
    switch (status) {
        case BanStatus::Banned:
            return "Banned";
        case BanStatus::Protected:
            return "Protected";
    }
    return "Undefined";
}

// Gives the different spellings of one address a single key, so that failures and bans cannot be
// split between them. Brackets are removed, IPv6 text gets its canonical form, and an IPv4-mapped
// IPv6 address becomes plain IPv4. Text that is no address comes back unchanged apart from the
// brackets and still works as a key.
std::string Fail2Ban::NormalizeAddress(std::string_view address) {
    std::string text(address);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // Sized for the longest IPv6 text, so it holds IPv4 text as well.
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return inet_ntop(AF_INET, &v4, out, sizeof(out)) ? std::string(out) : text;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // The last four of the sixteen bytes hold the IPv4 address, already in the network order
        // that in_addr uses, so no swap is needed.
        std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
        return inet_ntop(AF_INET, &v4, out, sizeof(out)) ? std::string(out) : text;
    }
    return inet_ntop(AF_INET6, &v6, out, sizeof(out)) ? std::string(out) : text;
}

Fail2Ban::Fail2Ban()
    : clock_(WallClock),
      system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)) {}

Fail2Ban::~Fail2Ban() { Stop(); }

void Fail2Ban::Start(std::string_view dbPath, bool enable) {
    db_path = dbPath;
    enabled = enable;
    // When disabled, the database is not touched, CheckBanned finds nobody banned and
    // TryBeginAttempt lets every attempt through.
    if (!enabled) {
        system_->info("Fail2Ban disabled");
        return;
    }
    // The stored bans are loaded even when the schema could not be brought up to date: a table
    // that exists is read whatever else failed.
    const bool schema = UpdateDB();
    const bool loaded = LoadBans();
    if (schema && loaded) {
        system_->info("Fail2Ban started");
    } else {
        error_->critical("Fail2Ban started without {0} (security database \"{1}\")",
                         loaded ? "a complete schema" : "its stored bans", db_path);
    }
}

void Fail2Ban::Stop() {
    std::lock_guard lock(mutex);
    failures.clear();
    ban_records.clear();
    pending.clear();
    // Logged only while still enabled, so the destructor's call after an explicit Stop writes no
    // second line.
    if (enabled) system_->info("Fail2Ban stoped");
    enabled = false;
}

// Takes no lock: callers must hold the mutex, and the index is valid only until they release it or
// change ban_records. The address must already be normalised, since the text is compared exactly.
long Fail2Ban::FindRecord(const std::string& address, InterfaceType type) const {
    for (size_t i = 0; i < ban_records.size(); ++i) {
        if (ban_records[i].interface_type == type && ban_records[i].address == address) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

bool Fail2Ban::CheckBanned(std::string_view address, InterfaceType type) const {
    const std::string key = NormalizeAddress(address);
    std::lock_guard lock(mutex);
    if (!enabled) return false;
    const long i = FindRecord(key, type);
    // Any status other than Protected blocks, including an unknown number loaded from the table.
    return i >= 0 && ban_records[i].status != BanStatus::Protected;
}

void Fail2Ban::AddFail(std::string_view address, InterfaceType type) {
    const std::string key = NormalizeAddress(address);
    bool recorded = false;
    {
        std::lock_guard lock(mutex);
        recorded = RecordFailure(key, type);
    }
    // Called after the scope above has released the mutex, because MakeBanIfReady locks it itself.
    if (recorded) MakeBanIfReady(key, type);
}

// The caller holds the mutex. Returns true only when a failure was added, which tells the caller
// that a ban may now be due; a protected pair collects no failures.
bool Fail2Ban::RecordFailure(const std::string& address, InterfaceType type) {
    if (!enabled) return false;
    const long i = FindRecord(address, type);
    if (i >= 0 && ban_records[i].status == BanStatus::Protected) return false;
    const int64_t now = Now();
    // Failures are appended as they happen, so the oldest are at the front. Expired ones go first,
    // and when the list is full the oldest goes whichever pair it belongs to, which leaves room
    // for the new one. A failure exactly kFailureWindowSeconds old is kept, in line with the test
    // in CountFailures.
    while (!failures.empty() &&
           (failures.front().dt < now - kFailureWindowSeconds || failures.size() >= kMaxFailures)) {
        failures.pop_front();
    }
    failures.push_back(Record{now, address, type, BanStatus::Banned});
    // A peer adds failures at will: its lines share its address's budget.
    Common::LogFromSource(Common::SourceLogThrottle::Shared(), Common::AddressSourceKey(address),
                          *error_, spdlog::level::warn, "Fail2Ban::AddFail: {0}, interface: {1}",
                          address, toString(type));
    return true;
}

// The caller holds the mutex. Age is tested here because expired failures leave the list only when
// RecordFailure adds a new one.
size_t Fail2Ban::CountFailures(const std::string& address, InterfaceType type) const {
    const int64_t since = Now() - kFailureWindowSeconds;
    size_t count = 0;
    for (const Record& r : failures) {
        if (r.dt >= since && r.interface_type == type && r.address == address) ++count;
    }
    return count;
}

// A true result while enabled reserves a slot that the caller must return with one EndAttempt,
// whatever the outcome; slots left behind would count against the pair until Stop.
bool Fail2Ban::TryBeginAttempt(std::string_view address, InterfaceType type) {
    Pair pair{NormalizeAddress(address), type};
    std::lock_guard lock(mutex);
    if (!enabled) return true;
    const long i = FindRecord(pair.first, type);
    const bool isProtected = i >= 0 && ban_records[i].status == BanStatus::Protected;
    if (i >= 0 && !isProtected) return false;
    auto it = pending.find(pair);
    const size_t underWay = it == pending.end() ? 0 : it->second;
    // Attempts under way count as if they had failed, so parallel attempts cannot get past the
    // limit before their results are known. With kFailuresToBan - 1 failures and no open slot one
    // attempt enters, and a second is refused until the first ends. A protected pair skips the
    // limit but still takes a slot, which keeps EndAttempt balanced.
    if (!isProtected && CountFailures(pair.first, type) + underWay >= kFailuresToBan) return false;
    if (it == pending.end()) {
        pending.emplace(std::move(pair), 1);
    } else {
        ++it->second;
    }
    return true;
}

size_t Fail2Ban::FailuresAndAttempts(std::string_view address, InterfaceType type) const {
    Pair pair{NormalizeAddress(address), type};
    std::lock_guard lock(mutex);
    if (!enabled) return 0;
    const auto it = pending.find(pair);
    return CountFailures(pair.first, type) + (it == pending.end() ? 0 : it->second);
}

void Fail2Ban::EndAttempt(std::string_view address, InterfaceType type, bool failed) {
    const std::string key = NormalizeAddress(address);
    bool recorded = false;
    {
        std::lock_guard lock(mutex);
        // One step: the slot never lapses before its failure is counted.
        if (auto it = pending.find(Pair{key, type}); it != pending.end() && --it->second == 0) {
            pending.erase(it);
        }
        if (failed) recorded = RecordFailure(key, type);
    }
    if (recorded) MakeBanIfReady(key, type);
}

void Fail2Ban::MakeBanIfReady(const std::string& address, InterfaceType type) {
    {
        std::lock_guard lock(mutex);
        size_t count = 0;
        for (const Record& r : failures) {
            // The increment comes last in the condition, so only this pair's failures are counted,
            // and the search stops once there are enough.
            if (r.interface_type == type && r.address == address && ++count >= kFailuresToBan) {
                break;
            }
        }
        if (count < kFailuresToBan) return;
        // Removed under the same lock as the count, so of two threads arriving together only one
        // goes on to Ban. It also means that a later Unban does not leave the pair with the
        // failures that caused the ban.
        std::erase_if(failures, [&](const Record& r) {
            return r.interface_type == type && r.address == address;
        });
    }
    Ban(address, type);
}

void Fail2Ban::Ban(const std::string& address, InterfaceType type) {
    std::lock_guard lock(mutex);
    // Looked up again because MakeBanIfReady released the mutex before this call: a ban or
    // protection entered in between stays as it is, and no second record is made.
    if (!enabled || FindRecord(address, type) >= 0) return;
    const int64_t now = Now();
    ban_records.push_back(Record{now, address, type, BanStatus::Banned});
    // The memory record is already in place, so a failed write is only logged and the ban holds
    // until Stop or Unban, though the table has no row to load at the next Start. Writing under
    // the mutex keeps the table's changes in the same order as those in memory.
    if (const db::result r = WriteBans(db_path, kInsertBan, now, address, static_cast<int>(type),
                                       static_cast<int>(BanStatus::Banned));
        !r) {
        error_->error("Fail2Ban: can't store the ban of {0} in \"{1}\": {2}", address, db_path,
                      r.message());
    }
    error_->error("Fail2Ban::Banned: {0}, interface: {1}", address, toString(type));
}

void Fail2Ban::Unban(std::string_view address, InterfaceType type) {
    const std::string key = NormalizeAddress(address);
    // With false, the pair's record is removed whatever its status, a protection included.
    if (RemoveRecord(key, type, false)) {
        system_->info("Fail2Ban::Unbanned: {0}, interface: {1}", key, toString(type));
    }
}

void Fail2Ban::Protect(std::string_view address, InterfaceType type) {
    const std::string key = NormalizeAddress(address);
    std::lock_guard lock(mutex);
    if (!enabled) return;
    const long i = FindRecord(key, type);
    const int64_t now = Now();
    const int protectedStatus = static_cast<int>(BanStatus::Protected);
    db::result stored;
    // A pair has one record, so an existing ban is turned into a protection in place and keeps its
    // dt; only a pair without a record gets a new row.
    if (i >= 0) {
        ban_records[i].status = BanStatus::Protected;
        stored = WriteBans(db_path, kUpdateStatus, protectedStatus, key, static_cast<int>(type));
    } else {
        ban_records.push_back(Record{now, key, type, BanStatus::Protected});
        stored = WriteBans(db_path, kInsertBan, now, key, static_cast<int>(type), protectedStatus);
    }
    if (!stored) {
        error_->error("Fail2Ban: can't store the protection of {0} in \"{1}\": {2}", key, db_path,
                      stored.message());
    }
    system_->info("Fail2Ban::Protected: {0}, interface: {1}", key, toString(type));
}

void Fail2Ban::Unprotect(std::string_view address, InterfaceType type) {
    const std::string key = NormalizeAddress(address);
    // Only a protection record is removed: taking protection away must not ban a pair.
    if (RemoveRecord(key, type, true)) {
        system_->info("Fail2Ban::Unprotected: {0}, interface: {1}", key, toString(type));
    }
}

bool Fail2Ban::RemoveRecord(const std::string& address, InterfaceType type, bool onlyProtected) {
    std::lock_guard lock(mutex);
    if (!enabled) return false;
    const long i = FindRecord(address, type);
    // The status is tested under the same lock as the removal, so a record cannot change from
    // protected to banned between the two.
    if (i < 0 || (onlyProtected && ban_records[i].status != BanStatus::Protected)) return false;
    ban_records.erase(ban_records.begin() + i);
    // The memory record is gone whatever the write gives, so true means that the pair is free now,
    // not that its row was deleted.
    if (const db::result r = WriteBans(db_path, kDeleteBan, address, static_cast<int>(type)); !r) {
        error_->error("Fail2Ban: can't remove the record of {0} from \"{1}\": {2}", address,
                      db_path, r.message());
    }
    return true;
}

bool Fail2Ban::UpdateDB() {
    db::connection conn(db::dbms::sqlite, db_path);
    if (!conn.is_ok()) {
        error_->critical(
            "Can't connect to security database \"{0}\", error code: {1:d}, "
            "message: {2}",
            db_path, conn.get_result(), conn.get_error_message());
        return false;
    }
    // Any stored version is left alone. Otherwise each missing table is made (a database may
    // hold the bans table without its version row: that table and its rows are kept) and the
    // version row is written, all in one transaction.
    if (db::scalar<std::string>(conn, "select db_version from db_version").has_value()) {
        return true;
    }
    db::transaction tr(conn);
    db::result r = tr.start();
    for (std::string_view sql : {kCreateBans, kCreateIndex, kCreateVersion}) {
        if (!r) break;
        r = db::exec(conn, sql);
        // An object that exists already counts as success, so the loop goes on to the next one; a
        // different error ends it and skips the version row and the commit.
        if (r.already_exists()) r = db::result();
    }
    // Written last, so a version is stored only once the tables and the index are there; after a
    // failed run the next Start finds none and tries again.
    if (r) r = db::exec(conn, "insert into db_version (db_version) values (?)", kDbVersion);
    if (r) r = tr.commit();
    if (!r) {
        error_->critical("Can't create the tables of security database \"{0}\": {1}", db_path,
                         r.message());
        return false;
    }
    return true;
}

bool Fail2Ban::LoadBans() {
    std::lock_guard lock(mutex);
    db::connection conn(db::dbms::sqlite, db_path);
    db::query q(conn);
    q.prepare("select dt, address, interface_type, status from bans");
    while (q.step()) {
        // Normalised on loading because FindRecord compares exact text with normalised keys.
        ban_records.push_back(Record{q.get_int64(0), NormalizeAddress(q.get_string(1)),
                                     static_cast<InterfaceType>(q.get_int32(2)),
                                     static_cast<BanStatus>(q.get_int32(3))});
    }
    // Rows read before an error stay in ban_records, so their bans hold even when this returns
    // false.
    if (const db::result r = q.finish(); !r) {
        error_->error("Fail2Ban: can't load the bans from \"{0}\": {1}", db_path, r.message());
        return false;
    }
    system_->info("Fail2Ban::Loaded: {0} bans", ban_records.size());
    return true;
}

}  // namespace Security
