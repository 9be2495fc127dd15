#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class connection;
class query;
}  // namespace db
namespace Proto {
struct Message;
enum class MessageStatus : int32_t;
}  // namespace Proto

// The writes of history.db's `messages` table. Every function takes a connection the caller
// opened (and configured with ConfigureHistoryConnection) and runs on the caller's thread.
namespace Processor {

// The shown-message counts of every chat, kept beside `messages` so that a history page reads its
// chat's total from one row: `message_counts_private` per pair of users (the lower id first)
// and `message_counts_conference` per conference tag. A message counts when its status is not
// 6 (deleted) and its type is not 14 (a reaction). Triggers on `messages` change the counts in
// the statement, and so the transaction, that inserts, changes or removes a message, whoever
// writes it. Creates the tables and triggers when any of them is missing and fills the counts
// from the stored messages, all in one transaction; false with the reason when that fails.
bool EnsureMessageCounts(db::connection& conn, std::string& error);

// Busy timeout of every history connection: a writer waits for another one instead of failing.
void ConfigureHistoryConnection(db::connection& conn);

// How one message's write fared: committed, refused by a rule of the history (a receipt from
// someone who is not the recipient, an edit or re-send from someone who is not the author, a
// new message without a target), or failed in the database. Nothing is stored unless kStored.
enum class HistoryWrite { kStored, kRefused, kFailed };

// What the writes of one batch came to: how many of its messages were stored, and the guids of
// those that were not, in the batch's order, by why. Typing events are never written and count
// in none of them.
struct BatchWrite {
    size_t stored = 0;
    std::vector<std::string> refused;  // refused by a rule of the history
    std::vector<std::string> failed;   // lost to a failed write

    // The batch's worst outcome: kFailed when any write failed, else kRefused when any message
    // was refused, else kStored.
    HistoryWrite Worst() const {
        if (!failed.empty()) return HistoryWrite::kFailed;
        return refused.empty() ? HistoryWrite::kStored : HistoryWrite::kRefused;
    }
};

// Stores one message in its own transaction with the given status.
//
// A new guid is inserted only with a target (a conference tag or a recipient), a type and a
// sender. A stored guid is updated by status: 6 empties the body (the caller checked the right
// to delete); 4, a read receipt, raises the status and is taken only from the stored
// recipient (or, in a conference, with the stored tag); 5, an edit, replaces the text and is
// taken only from the stored author; anything else (a re-send) replaces the body, never lowers
// the status, and is taken only from the stored author. The identity columns (author, sender,
// recipient, conference) of a stored message are never rewritten. Every failed or refused step
// is logged with its stage name, and the transaction is rolled back.
HistoryWrite WriteMessage(const Proto::Message& message, Proto::MessageStatus status,
                          db::connection& conn);

// Runs one prepared and bound write; true when it completed without a row or an error.
bool ExecuteWrite(db::query& q, db::connection& conn, std::string_view guid,
                  std::string_view stage);

// Logs the failed step with the connection's last error; always false.
bool LogHistoryWriteFailure(db::connection& conn, std::string_view guid, std::string_view stage);

// Moves every message of the conference chat tagged `from` to the tag `to` (the chat counts
// follow through the triggers), in one transaction; true once committed, else logged.
bool MoveConferenceChat(db::connection& conn, std::string_view from, std::string_view to);

// Marks a private message that waited for its recipient as delivered (status 3), keeping its
// send time; only when `recipient` is the stored recipient and the stored status is below 3.
// True when the row changed.
bool MarkDelivered(db::connection& conn, std::string_view guid, int64_t recipient);

}  // namespace Processor
