#pragma once

#include <cstdint>
#include <string_view>

namespace db {
class connection;
}

// The record of mail sent on someone's behalf (invitations, password recovery) that the hourly
// limits count. Rows hold a digest of the recipient, never the address. Failures are not
// reported: a count that cannot be read is 0, a row that cannot be written is missing.
namespace Processor::MailDeliveryLog {

inline constexpr std::string_view kInvite = "invite";
inline constexpr std::string_view kPasswordReset = "password_reset";
// How far back the limits look.
inline constexpr int64_t kWindowSec = 3600;

// Drops log rows older than seven days and reset tokens a day after they expired or were used.
void Cleanup(db::connection& conn, int64_t now);

void Record(db::connection& conn, int64_t senderId, std::string_view recipientHash,
            std::string_view purpose, int64_t now);

// Rows of the sender and purpose since `since`, of one recipient when its hash is not empty.
int64_t Count(db::connection& conn, int64_t senderId, std::string_view purpose, int64_t since,
              std::string_view recipientHash = {});

}  // namespace Processor::MailDeliveryLog
