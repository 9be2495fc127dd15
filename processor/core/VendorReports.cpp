#include "processor/core/VendorReports.h"

#include <spdlog/spdlog.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/JsonParse.h"
#include "common/Settings.h"
#include "common/URLEncode.h"
#include "common/Version.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/core/VendorService.h"

namespace Processor {
namespace {

constexpr std::string_view kVersion = Common::kServerVersion;
constexpr std::string_view kOs = "Linux";
constexpr int64_t kCheckIntervalSec = 86400;
// Identifier ranges beyond this would leave no room below the 64-bit limit for the ids that
// follow them.
constexpr int64_t kMaxRangeStart = int64_t{1} << 53;

// A whole number given as a JSON number or as a text of digits.
std::optional<int64_t> RangeValue(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return {};
        return it->get<int64_t>();
    }
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text.empty() || text.size() > 18) return std::nullopt;
        int64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    return std::nullopt;
}

struct CallFigures {
    int64_t count = 0, avg = 0, min = 0, max = 0;
};

// The calls that started within the day before now; nothing, with the reason in error, when
// the database failed.
std::optional<CallFigures> CallFiguresOfLastDay(db::connection& conn, int64_t now,
                                                std::string& error) {
    CallFigures f;
    db::query q(conn);
    if (!conn.is_ok() ||
        q.prepare("select time_end - time_start from call_stats where time_start > ? and "
                  "time_start < ?") != 0) {
        error = conn.get_error_message();
        return std::nullopt;
    }
    q.set(0, now - kCheckIntervalSec);
    q.set(1, now);
    int64_t sum = 0;
    while (q.step()) {
        const int64_t d = q.get_int64(0);
        ++f.count;
        sum += d;
        // A running minimum or maximum of 0 counts as not yet set.
        if (f.min == 0 || d < f.min) f.min = d;
        if (f.max == 0 || d > f.max) f.max = d;
    }
    if (q.reset() != 0) {
        error = conn.get_error_message();
        return std::nullopt;
    }
    if (f.count > 0) f.avg = sum / f.count;
    return f;
}

// What the update check takes from the enterprise table.
struct CheckTurn {
    bool due = true;  // no check within the last day
    std::string name, email;
};

std::optional<CheckTurn> ReadCheckTurn(db::connection& conn, int64_t now, std::string& error) {
    CheckTurn turn;
    db::query q(conn);
    if (!conn.is_ok() ||
        q.prepare("select key, value from enterprise where key in ('last_check_time', 'name', "
                  "'email')") != 0) {
        error = conn.get_error_message();
        return std::nullopt;
    }
    while (q.step()) {
        const std::string key = q.get_string(0);
        if (key == "last_check_time") {
            if (q.get_int64(1) + kCheckIntervalSec - 1 >= now) turn.due = false;
        } else if (key == "name") {
            turn.name = q.get_string(1);
        } else {
            turn.email = q.get_string(1);
        }
    }
    if (q.reset() != 0) {
        error = conn.get_error_message();
        return std::nullopt;
    }
    return turn;
}

// Records now as the time of the last check; false, with the reason in error, when the
// database refused it (the transaction then rolls back).
bool StampCheckTime(db::connection& conn, int64_t now, std::string& error) {
    db::transaction tr(conn);
    db::query u(conn);
    const bool ok =
        db::ok(tr.start()) &&
        u.prepare("update enterprise set value = ? where key='last_check_time'") == 0 &&
        u.set(0, std::to_string(now)) == 0 && db::ok(db::run(u)) &&
        // Without the row the once-a-day limit would never hold: it is made on first use.
        u.prepare(
            "insert into enterprise (key, value) select 'last_check_time', ? where not "
            "exists (select 1 from enterprise where key='last_check_time')") == 0 &&
        u.set(0, std::to_string(now)) == 0 && db::ok(db::run(u));
    if (ok) {
        u.close();
        if (db::ok(tr.commit())) return true;
    }
    error = conn.get_error_message();
    return false;
}

}  // namespace

VendorReports::VendorReports(Parts parts)
    : vendor_(parts.vendor),
      mainDbPath_(parts.mainDbPath),
      historyDbPath_(parts.historyDbPath),
      firstTemporaryConferenceId_(parts.firstTemporaryConferenceId),
      system_(parts.system),
      error_(parts.error) {}

void VendorReports::SendInstalled() {
    vendor_.PostNotice("/server/install/",
                       "version=" + std::string(kVersion) + "&os=" + std::string(kOs));
}

void VendorReports::SendUninstalledWhenRemoved() {
    // Only an explicit Installed=0 (written when the product is removed) means uninstalled; the
    // first start writes Installed=1, so an ordinary stop or restart sends no removal notice.
    if (Common::Read(Common::Settings::kInstalled) != 0) return;
    // Only an existing database: a start that failed early must not leave an empty file.
    std::error_code ec;
    if (!mainDbPath_.empty() && std::filesystem::exists(mainDbPath_, ec)) {
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        if (const db::result r =
                db::exec(conn, "update enterprise set value = '0' where key = 'install_sended'");
            !r) {
            error_.error("Processor :: install_sended was not stored (path: {0}): {1}",
                         mainDbPath_, r.message());
        }
    }
    SendUninstalled();
}

void VendorReports::SendUninstalled() {
    vendor_.PostNotice("/server/uninstall/",
                       "version=" + std::string(kVersion) + "&os=" + std::string(kOs));
}

void VendorReports::SendUpdated(const std::string& previousVersion,
                                const std::string& companyName) {
    // Every value is encoded as a form component, so none can add fields of its own.
    vendor_.PostNotice("/server/update/",
                       "old_version=" + Common::URLEncodeComponent(previousVersion) +
                           "&version=" + std::string(kVersion) + "&os=" + std::string(kOs) +
                           "&customer=" + Common::URLEncodeComponent(companyName));
}

bool VendorReports::UpdateIdRange() {
    if (!vendor_.HasApiService()) return false;
    const std::string reply = vendor_.FetchFromApi("/server/range/");
    nlohmann::json doc;
    Common::ParseJson(reply, doc);  // null when refused
    std::array<std::optional<int64_t>, 3> values{};
    if (doc.is_object()) {
        values = {RangeValue(doc, "users"), RangeValue(doc, "conferences"),
                  RangeValue(doc, "groups")};
    }
    const std::array<const char*, 3> tables{"clients", "conferences", "groups"};
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    bool valid = true;
    db::result read;  // a failure of the checks' reads
    for (size_t i = 0; i < values.size() && valid; ++i) {
        // Conference ids stay below those of temporary conferences.
        const int64_t limit = i == 1 ? firstTemporaryConferenceId_ : kMaxRangeStart;
        valid = values[i] && *values[i] > 0 && *values[i] < limit;
        if (!valid) break;
        // A range never moves a counter back onto identifiers already handed out.
        const auto seq =
            db::scalar<int64_t>(conn, "select seq from sqlite_sequence where name = ?", tables[i]);
        const auto maxId =
            db::scalar<int64_t>(conn, "select coalesce(max(id), 0) from " + std::string(tables[i]));
        read = !seq ? seq.status() : maxId.status();
        valid = read && *values[i] >= (seq.has_value() ? *seq : 0) && maxId.has_value() &&
                *values[i] >= *maxId;
    }
    if (!valid) {
        if (!read) {
            error_.critical("Can't set the id range: {0}", read.message());
        } else {
            error_.critical("Can't set the id range");
        }
        return false;
    }
    const int64_t users = *values[0], conferences = *values[1], groups = *values[2];
    // The main group (id 1) takes the first group identifier; everything that names it follows
    // in the same transaction, and any failed statement leaves the database as it was.
    const std::array<std::pair<const char*, int64_t>, 7> statements{{
        {"update sqlite_sequence set seq = ? where name='clients'", users},
        {"update sqlite_sequence set seq = ? where name='conferences'", conferences},
        {"update sqlite_sequence set seq = ? where name='groups'", groups},
        {"update groups set id = ? where id = 1", groups},
        {"update groups set parent_id = ? where parent_id = 1", groups},
        {"update client_groups set group_id = ? where group_id = 1", groups},
        {"update clients set group_id = ? where group_id = 1", groups},
    }};
    db::transaction tr(conn);
    db::result r = tr.start();
    for (size_t i = 0; i < statements.size() && r; ++i) {
        r = db::exec(conn, statements[i].first, statements[i].second);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_.critical("Can't set the id range: {0}", r.message());
        return false;  // the transaction rolls back
    }
    system_.info("Identifier ranges set (users: {0}, conferences: {1}, groups: {2})", users,
                 conferences, groups);
    return true;
}

void VendorReports::CheckUpdates() {
    if (Common::Read(Common::Settings::kDisableUpdateCheck)) {
        vendor_.SetHasUpdates(false);
        return;
    }
    if (!vendor_.HasWebService() || mainDbPath_.empty()) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A failed database step ends this turn with its own line; the timer tries again later.
    std::string error;
    db::connection main(db::dbms::sqlite, mainDbPath_);
    const std::optional<CheckTurn> turn = ReadCheckTurn(main, now, error);
    if (!turn) {
        error_.error("Processor::CheckUpdates :: main database read failed: {0}", error);
        return;
    }
    if (!turn->due) return;
    db::connection history(db::dbms::sqlite, historyDbPath_);
    const std::optional<CallFigures> f = CallFiguresOfLastDay(history, now, error);
    if (!f) {
        error_.error("Processor::CheckUpdates :: history database read failed: {0}", error);
        return;
    }
    if (!StampCheckTime(main, now, error)) {
        error_.error("Processor::CheckUpdates :: main database write failed: {0}", error);
        return;
    }
    // The request goes out on the vendor link's own thread; its reply sets the flag.
    vendor_.PostUpdateCheck(
        "/server/updcheck/?version=" + std::string(kVersion) +
        "&customer=" + Common::URLEncodeComponent(turn->name) + "&os=" + std::string(kOs) +
        "&email=" + Common::URLEncodeComponent(turn->email) +
        "&callscount=" + std::to_string(f->count) + "&avgtime=" + std::to_string(f->avg) +
        "&mintime=" + std::to_string(f->min) + "&maxtime=" + std::to_string(f->max));
}

}  // namespace Processor
