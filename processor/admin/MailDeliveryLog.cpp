/*
 * Keeps the mail log in the main database and counts its rows for the hourly limits. Each function
 * works on the caller's connection and takes its times from the caller, so one request can clean,
 * count and record against the same clock reading. Statement errors go to the error log and stop
 * there.
 */
#include "processor/admin/MailDeliveryLog.h"

#include <spdlog/spdlog.h>

#include <string>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"

namespace Processor::MailDeliveryLog {
namespace {

constexpr int64_t kLogKeepSec = 7 * 86400;
// Longer than the one-hour window, so rows that a limit still counts outlive the cleanup.
constexpr int64_t kTokenKeepSec = 86400;

void LogFailure(std::string_view what, const db::result& r) {
    if (r) return;
    Common::GetLogger(Common::kErrorLogger)
        ->error("MailDeliveryLog::{0} :: main database statement failed: {1}", what, r.message());
}

}  // namespace

void Cleanup(db::connection& conn, int64_t now) {
    // The two deletes are independent: a failure of the first is logged and the second still runs.
    LogFailure("Cleanup", db::exec(conn, "delete from mail_delivery_log where created_at < ?",
                                   now - kLogKeepSec));
    LogFailure("Cleanup",
               db::exec(conn,
                        "delete from password_reset_tokens where expires_at < ? or (used_at is "
                        "not null and used_at < ?)",
                        now - kTokenKeepSec, now - kTokenKeepSec));
}

void Record(db::connection& conn, int64_t senderId, std::string_view recipientHash,
            std::string_view purpose, int64_t now) {
    LogFailure("Record", db::exec(conn,
                                  "insert into mail_delivery_log(sender_id, recipient_hash, "
                                  "purpose, created_at) values (?, ?, ?, ?)",
                                  senderId, recipientHash, purpose, now));
}

int64_t Count(db::connection& conn, int64_t senderId, std::string_view purpose, int64_t since,
              std::string_view recipientHash) {
    constexpr std::string_view kSql =
        "select count(*) from mail_delivery_log where sender_id = ? and purpose = ? and "
        "created_at >= ?";
    // The recipient condition is appended last, so its value must stay the last one bound. Without
    // a hash the count covers every recipient of that sender and purpose.
    const auto count =
        recipientHash.empty()
            ? db::scalar<int64_t>(conn, kSql, senderId, purpose, since)
            : db::scalar<int64_t>(conn, std::string(kSql) + " and recipient_hash = ?", senderId,
                                  purpose, since, recipientHash);
    LogFailure("Count", count.status());
    // An unreadable count becomes 0, so a limit check based on it lets the request through.
    return count.has_value() ? *count : 0;
}

}  // namespace Processor::MailDeliveryLog
