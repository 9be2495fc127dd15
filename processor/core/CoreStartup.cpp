/*
 * Takes the main database from its configured path to loaded settings and registries. Paths and
 * folders come first; then an object made over the main path checks, migrates, does the first-run
 * bookkeeping and loads, opening a connection anew for each step. The migration has to precede the
 * later steps, since it adds enterprise rows that the bookkeeping updates and the deleted columns
 * that the registry queries filter on. The bookkeeping has to precede LoadSettings, because a
 * first run turns client registration off in the table read there. From the bookkeeping on,
 * failures are logged and the start continues.
 */
#include "processor/core/CoreStartup.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "common/FSHelpers.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "common/db/check.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/core/DatabasePaths.h"
#include "processor/core/MainDbMigration.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/Conference.h"
#include "proto/Group.h"
#include "proto/Member.h"

namespace Processor {
namespace {

// The enterprise rows that the first-run bookkeeping reads.
struct FirstRunMarks {
    // A field keeps its default when its row is missing, so an absent mark counts as an action not
    // yet taken.
    std::string storedVersion;
    std::string companyName;
    bool firstRunCompleted = false;
    bool idRangeUpdated = false;
    bool installSended = false;
};

// The marks as stored; the read's failure.
db::result ReadFirstRunMarks(db::connection& conn, FirstRunMarks& marks) {
    db::query q(conn);
    q.prepare("select key, value from enterprise");
    while (q.step()) {
        const std::string key = q.get_string(0);
        const std::string value = q.get_string(1);
        if (key == "current_version")
            marks.storedVersion = value;
        else if (key == "name")
            marks.companyName = value;
        else if (key == "first_run_completed")
            marks.firstRunCompleted = value == "1";
        else if (key == "id_range_updated")
            marks.idRangeUpdated = value == "1";
        else if (key == "install_sended")
            marks.installSended = value == "1";
    }
    // step() gives false at the end of the rows and on a failure alike; finish() tells the two
    // apart.
    return q.finish();
}

// The rows of a first run, all together or none; the first failure.
db::result WriteFirstRunRows(db::connection& conn) {
    // Kept in a named string because rows below holds only a view of it.
    const std::string address = Common::Read(Common::Settings::kIP);
    db::transaction tr(conn);
    db::query q(conn);
    db::result r = tr.start();
    if (r) q.prepare("update enterprise set value = ? where key = ?");
    // These are updates, so a key without a row is no failure and simply stays absent.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {address, "addr_for_clients"},
        {Common::kServerVersion, "current_version"},
        // A new server lets nobody make an account without an administrator.
        {"0", "allow_register_on_client"},
        {"1", "first_run_completed"}};
    for (const auto& [value, key] : rows) {
        if (!r) break;
        db::bind(q, value, key);
        r = db::run(q);
    }
    if (r) r = tr.commit();
    return r;
}

}  // namespace

CoreStartup::DatabaseFiles CoreStartup::ResolveDatabaseFiles(spdlog::logger& system) {
    namespace S = Common::Settings;
    // A relative path never means the working directory (a service runs in "/"): each one is
    // taken against the configured main path, so relative names land in the install path.
    const std::string mainDb = Common::Read(S::kMainDb);
    // The main path is resolved against itself: when relative it goes to the install path, and so
    // do the other relative ones. With "/data/main.db" as the main path, "storage.db" becomes
    // "/data/storage.db".
    const auto resolve = [&mainDb](const Common::TextSetting& s) {
        return ResolveDatabasePath(Common::Read(s), mainDb);
    };
    // Filled by position, so the order must match the members of DatabaseFiles; they are all
    // strings, and a swap would still compile.
    DatabaseFiles f{resolve(S::kMainDb),    resolve(S::kSecurityDb), resolve(S::kStorageDb),
                    resolve(S::kHistoryDb), resolve(S::kRecordsDb),  resolve(S::kStatisticsDb),
                    resolve(S::kAPIDb)};
    system.info(
        "Database paths configured (main: {0}, security: {1}, storage: {2}, history: "
        "{3}, records: {4}, statistics: {5}, api: {6})",
        f.main, f.security, f.storage, f.history, f.records, f.statistics, f.api);
    return f;
}

bool CoreStartup::MakeDatabaseFolders(const DatabaseFiles& files, bool withSecurity,
                                      spdlog::logger& error) {
    // The security database is made only when address banning is on.
    const std::pair<std::string_view, std::string_view> databases[] = {
        {"main", files.main},
        {"storage", files.storage},
        {"history", files.history},
        {"records", files.records},
        {"statistics", files.statistics},
        {"security", withSecurity ? std::string_view(files.security) : std::string_view()}};
    // Stops at the first folder that cannot be made; later ones are not tried, and those made
    // before it stay.
    for (const auto& [name, path] : databases) {
        if (!Common::MakeDatabaseFolder(error, name, path)) return false;
    }
    return true;
}

// The copy still refers to the caller's path string through mainDbPath, while it shares ownership
// of the loggers.
CoreStartup::CoreStartup(Parts parts) : parts_(parts) {}

bool CoreStartup::CheckMainDatabase() {
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath);
    // SQLite reads nothing from the file when it opens it, so a file that is no database shows up
    // only on a read such as this one.
    if (const db::result r = db::check_readable(conn); !r) {
        parts_.error->critical(
            "Can't connect to main database \"{0}\", error code: {1:d}, message: {2}",
            parts_.mainDbPath, r.code(), r.message());
        return false;
    }
    parts_.system->info("Connected to main database (path: {0})", parts_.mainDbPath);
    return true;
}

bool CoreStartup::UpdateMainDatabase() {
    // Also true when no step was needed, or when the stored version matched no step, which the
    // migration logs as a warning.
    return MainDbMigration(parts_.mainDbPath, parts_.system, parts_.error).Run();
}

// The marks are read once at the top, so what is written here does not change the later branches.
// A newly made database has both notice marks at "0", an empty version and first_run_completed
// "0": it takes the installed, identifier range and first-run branches, but not the update one,
// although its version differs.
void CoreStartup::FirstRunActions() {
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath);
    // The bookkeeping writes are logged when they fail; the start goes on without them.
    const auto logFailure = [this](std::string_view what, const db::result& r) {
        if (!r) {
            parts_.error->error("FirstRunActions :: {0} was not stored (path: {1}): {2}", what,
                                parts_.mainDbPath, r.message());
        }
    };
    FirstRunMarks marks;
    // Without the rows every first-run action would be taken again: none is.
    if (const db::result r = ReadFirstRunMarks(conn, marks); !r) {
        parts_.error->error("FirstRunActions :: Enterprise rows could not be read (path: {0}): {1}",
                            parts_.mainDbPath, r.message());
        return;
    }
    if (!marks.installSended) {
        // Marked before the notice goes out; the notice's outcome changes nothing here.
        logFailure(
            "install_sended",
            db::exec(conn, "update enterprise set value = '1' where key = 'install_sended'"));
        VendorReports(parts_.vendor).SendInstalled();
        // The installed marker: kept in the INI file so that only a removal clears it.
        if (Common::ReadStored(Common::Settings::kInstalled) != 1) {
            Common::Store(Common::Settings::kInstalled, 1);
        }
    }
    // The mark is tested first, so a finished range is not asked for again. It is stored only
    // after success, so a failed request is repeated at the next start.
    if (!marks.idRangeUpdated && VendorReports(parts_.vendor).UpdateIdRange()) {
        logFailure(
            "id_range_updated",
            db::exec(conn, "update enterprise set value = '1' where key = 'id_range_updated'"));
    }
    if (!marks.firstRunCompleted) {
        logFailure("First-run bookkeeping", WriteFirstRunRows(conn));
    } else if (marks.storedVersion != Common::kServerVersion) {
        // Any difference in the version text leads here, a step back as well as an update. If the
        // store fails, the old version stays in the table and the next start takes this branch
        // again.
        const db::result r =
            db::exec(conn, "update enterprise set value = ? where key = 'current_version'",
                     Common::kServerVersion);
        if (!r)
            parts_.error->error("LoadStart :: Could not store the server version: {0}",
                                r.message());
        // The version passed is the one read before the write above, so the notice names what the
        // server was updated from.
        VendorReports(parts_.vendor).SendUpdated(marks.storedVersion, marks.companyName);
    }
}

// Starts from the values given: an enterprise key without a row leaves its field as the caller
// passed it.
CoreSettings::Values CoreStartup::LoadSettings(CoreSettings::Values s) {
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath);
    {
        db::query q(conn);
        q.prepare("select key, value from enterprise");
        while (q.step()) {
            const std::string key = q.get_string(0);
            const std::string value = q.get_string(1);
            if (key == "name")
                s.companyName = value;
            else if (key == "id")
                s.serverId = value;
            else if (key == "email")
                s.adminEmail = value;
            else if (key == "users_sort_type")
                s.usersSortType = value == "1";
            else if (key == "allow_register_on_client")
                s.allowRegisterOnClient = value == "1";
            else if (key == "show_number_on_contact_list")
                s.showNumberOnContactList = value == "1";
        }
        // A failed read is logged and the INI settings below are still applied, over whatever rows
        // came before the failure.
        LogReadFailure("Settings", q.finish());
    }
    namespace S = Common::Settings;
    // Must be set before the bind address, which falls back to it.
    s.serverAddress = Common::ReadOr(S::kAddress, s.serverAddress);
    // "0.0.0.0" (also the default) is how the settings page shows an unset internal address,
    // never an address for clients' media: the server address is used instead.
    s.bindAddress = Common::Read(S::kBindAddress);
    if (s.bindAddress == "0.0.0.0") s.bindAddress = s.serverAddress;
    // The casts to 16 bits keep the low bits only, so a value has to lie within 0 to 65535 to
    // arrive unchanged; 65536 would become 0.
    s.translatorStartPort = static_cast<uint16_t>(Common::Read(S::kTranslatorStartPort));
    s.translatorCount = static_cast<uint16_t>(Common::Read(S::kTranslatorsCount));
    s.maxOutputBitrate = static_cast<uint32_t>(Common::Read(S::kMaxOutputBitrate));
    s.recordEnabled = Common::Read(S::kRecordEnabled);
    s.recordPath = Common::Read(S::kRecordPath);
    s.recordMp3 = Common::Read(S::kRecordMp3);
    return s;
}

void CoreStartup::LoadRegistries(const RegistryParts& registries) {
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath);
    {
        // Two queries, because the members of a conference are read while the outer one still
        // stands on that conference's row.
        db::query confs(conn);
        db::query members(conn);
        confs.prepare(
            "select tag, id, founder_id, name, descr, type, grants from conferences "
            "where deleted is null");
        // In the order the rows were stored: the unique member index would otherwise order
        // them by user.
        members.prepare(
            "select client_id from conference_clients where conference_id = ? order by id");
        while (confs.step()) {
            const std::string tag = confs.get_string(0);
            const int64_t id = confs.get_int64(1);
            // The arguments do not follow the column order: founder_id is column 2 but goes in
            // sixth, after the type. The conference is added before its members, which are
            // attached to it by id.
            registries.conferences.AddConference(
                tag, id, confs.get_string(3), confs.get_string(4),
                static_cast<Proto::ConferenceType>(confs.get_int32(5)), confs.get_int64(2),
                static_cast<uint32_t>(confs.get_int32(6)), false);
            members.set(0, id);
            while (members.step()) {
                const int64_t client = members.get_int64(0);
                registries.conferences.AddMember(id, client, registries.memberGrants(client, id),
                                                 registries.memberOrder(client, id), false);
            }
            // Ending the run here lets the next conference bind its id to the same statement. A
            // failure costs this conference its remaining members, and the loop goes on.
            LogReadFailure("Conference members", members.finish());
        }
        LogReadFailure("Conferences", confs.finish());
    }
    {
        db::query q(conn);
        q.prepare(
            "select id, type, number, login, name, grants, time_limit from clients where "
            "deleted is null");
        while (q.step()) {
            const int64_t id = q.get_int64(0);
            // The casts carry the stored bits over unchanged, so a grants value with the top bit
            // set, such as -1, becomes 4294967295.
            registries.users.AddUser(
                id, static_cast<Proto::MemberType>(q.get_int32(1)), q.get_int32(2), q.get_string(3),
                "", q.get_string(4), registries.userGroups(id),
                static_cast<uint32_t>(q.get_int32(5)), static_cast<uint64_t>(q.get_int64(6)));
        }
        LogReadFailure("Users", q.finish());
    }
}

// Silent on success, so callers pass the result of finish() without testing it first.
void CoreStartup::LogReadFailure(std::string_view what, const db::result& r) const {
    if (!r) {
        parts_.error->error("LoadStart :: {0} could not be read (path: {1}): {2}", what,
                            parts_.mainDbPath, r.message());
    }
}

}  // namespace Processor
