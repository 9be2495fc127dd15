// The core's calls to the vendor's online service: install, update and removal notices, the
// identifier ranges fetched once, and the daily update check with a few usage figures.
#include <spdlog/spdlog.h>

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/Version.h"
#include "common/Config.h"
#include "common/JsonParse.h"
#include "common/URLEncode.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/Processor.h"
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

CallFigures CallFiguresOfLastDay(const std::string& historyDb, int64_t now, spdlog::logger& error) {
    CallFigures f;
    db::connection conn(db::dbms::sqlite, historyDb);
    db::query q(conn);
    q.prepare(
        "select time_end - time_start from call_stats where time_start > ? and time_start < ?");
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
    if (f.count > 0) f.avg = sum / f.count;
    // The figures are informative only: a failed read sends those counted so far.
    if (const db::result r = q.finish(); !r) {
        error.error("CheckUpdates :: Call figures could not be read (path: {0}): {1}", historyDb,
                    r.message());
    }
    return f;
}

}  // namespace

void Processor::SendInstalled() {
    vendor_->PostNotice("/server/install/",
                        "version=" + std::string(kVersion) + "&os=" + std::string(kOs));
}

void Processor::SendUninstalled() {
    vendor_->PostNotice("/server/uninstall/",
                        "version=" + std::string(kVersion) + "&os=" + std::string(kOs));
}

void Processor::SendUpdated(const std::string& previousVersion, const std::string& companyName) {
    // Every value is encoded as a form component, so none can add fields of its own.
    vendor_->PostNotice("/server/update/",
                        "old_version=" + Common::URLEncodeComponent(previousVersion) +
                            "&version=" + std::string(kVersion) + "&os=" + std::string(kOs) +
                            "&customer=" + Common::URLEncodeComponent(companyName));
}

bool Processor::UpdateIdRange() {
    if (!vendor_->HasApiService()) return false;
    const std::string reply = vendor_->FetchFromApi("/server/range/");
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
        valid = values[i] && *values[i] > 0 && *values[i] < kMaxRangeStart;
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
            error_->critical("Can't set the id range: {0}", read.message());
        } else {
            error_->critical("Can't set the id range");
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
        error_->critical("Can't set the id range: {0}", r.message());
        return false;  // the transaction rolls back
    }
    system_->info("Identifier ranges set (users: {0}, conferences: {1}, groups: {2})", users,
                  conferences, groups);
    return true;
}

void Processor::CheckUpdates() {
    if (Common::GetEnvConfigInt("MV_DISABLE_UPDATE_CHECK", "Update", "DisableCheck", 0) != 0) {
        vendor_->SetHasUpdates(false);
        return;
    }
    if (!vendor_->HasWebService() || mainDbPath_.empty()) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string name, email;
    {
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        db::query q(conn);
        q.prepare(
            "select key, value from enterprise where key in ('last_check_time', 'name', "
            "'email')");
        while (q.step()) {
            const std::string key = q.get_string(0);
            if (key == "last_check_time") {
                if (q.get_int64(1) + kCheckIntervalSec - 1 >= now) return;
            } else if (key == "name") {
                name = q.get_string(1);
            } else {
                email = q.get_string(1);
            }
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("CheckUpdates :: Enterprise rows could not be read: {0}", r.message());
            return;
        }
        q.close();
        const std::string checked = std::to_string(now);
        db::transaction tr(conn);
        db::result r = tr.start();
        if (r) {
            r = db::exec(conn, "update enterprise set value = ? where key='last_check_time'",
                         checked);
        }
        // Without the row the once-a-day limit would never hold: it is made on first use.
        if (r) {
            r = db::exec(conn,
                         "insert into enterprise (key, value) select 'last_check_time', ? where "
                         "not exists (select 1 from enterprise where key='last_check_time')",
                         checked);
        }
        if (r) r = tr.commit();
        // The check still goes out: the time of the last one is only a limit on how often.
        if (!r) {
            error_->error("CheckUpdates :: last_check_time was not stored: {0}", r.message());
        }
    }
    const CallFigures f = CallFiguresOfLastDay(historyDbPath_, now, *error_);
    // The request goes out on the vendor link's own thread; its reply sets the flag.
    vendor_->PostUpdateCheck(
        "/server/updcheck/?version=" + std::string(kVersion) +
        "&customer=" + Common::URLEncodeComponent(name) + "&os=" + std::string(kOs) +
        "&email=" + Common::URLEncodeComponent(email) + "&callscount=" + std::to_string(f.count) +
        "&avgtime=" + std::to_string(f.avg) + "&mintime=" + std::to_string(f.min) +
        "&maxtime=" + std::to_string(f.max));
}

}  // namespace Processor
