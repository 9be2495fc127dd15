#include "processor/conference/Conferences.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/CallRings.h"
#include "processor/conference/ConferenceListRefresher.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/ConferenceScheduler.h"

namespace Processor {
namespace {

// The one column a query selects from the pair's conference_clients row; 0 when there is none.
db::scalar_result<int64_t> ReadConferenceClient(const std::string& dbPath, std::string_view sql,
                                                int64_t clientId, int64_t conferenceId) {
    db::connection conn(db::dbms::sqlite, dbPath);
    return db::scalar<int64_t>(conn, sql, conferenceId, clientId);
}

}  // namespace

Conferences::Conferences(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(parts.clients),
      conferences_(parts.conferences),
      users_(parts.users),
      translators_(parts.translators),
      statistics_(parts.statistics),
      integration_(parts.integration),
      push_(parts.push),
      hooks_(parts.hooks),
      mainDbPath_(parts.mainDbPath),
      historyDbPath_(parts.historyDbPath),
      callRings_(std::make_unique<CallRings>()),
      scheduler_(std::make_unique<ConferenceScheduler>(clients_, conferences_, mainDbPath_, &push_,
                                                       system_, error_)),
      listRefresher_(
          std::make_unique<ConferenceListRefresher>([this] { RefreshConferenceListsNow(); })) {}

Conferences::~Conferences() = default;

void Conferences::Stop() { listRefresher_->Stop(); }

void Conferences::RunScheduledJobs() {
    scheduler_->CheckTimeSchedules();
    scheduler_->CheckAutoConnects();
}

void Conferences::SeparateConferenceIds() {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    // Stored ids grow from the sequence (or past the largest row, which SQLite also respects).
    const auto top = db::scalar<int64_t>(
        conn,
        "select max(coalesce((select seq from sqlite_sequence where name = 'conferences'), 0), "
        "coalesce((select max(id) from conferences), 0))");
    if (!top || IsTemporaryConferenceId(*top)) {
        temporaryConferencesOn_ = false;
        if (!top) {
            error_->critical(
                "LoadStart :: Conference ids could not be read, temporary "
                "conferences are off: {0}",
                top.status().message());
        } else {
            error_->critical(
                "LoadStart :: Stored conference ids reach {0:d}, the range of "
                "temporary conferences; temporary conferences are off",
                *top);
        }
        return;
    }
    // Rows a moderator or an invitee left under a temporary id in an earlier run would
    // otherwise reach the temporary conference that takes the id again.
    db::transaction tr(conn);
    db::result r = tr.start();
    for (const std::string_view sql : {
             "delete from conference_clients where conference_id >= ?",
             "delete from conference_invite_opt_outs where conference_id >= ?",
             "delete from conference_runtime_limits where conference_id >= ?",
             "delete from conference_scheduler where conference_id >= ?",
         }) {
        if (r) r = db::exec(conn, sql, kFirstTemporaryConferenceId);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("LoadStart :: Rows of earlier temporary conferences were not removed: {0}",
                      r.message());
    }
}

uint32_t Conferences::GetUsersConferenceOrder(int64_t clientId, int64_t conferenceId) const {
    const auto rank = ReadConferenceClient(
        mainDbPath_,
        "select rank from conference_clients where conference_id = ? and client_id = ?", clientId,
        conferenceId);
    if (!rank) {
        error_->error(
            "GetUsersConferenceOrder :: Rank could not be read (id: {0:d}, conference: "
            "{1:d}): {2}",
            clientId, conferenceId, rank.status().message());
    }
    return rank.has_value() ? static_cast<uint32_t>(*rank) : 0;
}

uint32_t Conferences::GetUsersConferenceGrants(int64_t clientId, int64_t conferenceId) const {
    const auto grants = ReadConferenceClient(
        mainDbPath_,
        "select grants from conference_clients where conference_id = ? and client_id = ?", clientId,
        conferenceId);
    if (!grants) {
        error_->error(
            "GetUsersConferenceGrants :: Grants could not be read (id: {0:d}, "
            "conference: {1:d}): {2}",
            clientId, conferenceId, grants.status().message());
    }
    return grants.has_value() ? static_cast<uint32_t>(*grants) : 0;
}

}  // namespace Processor
