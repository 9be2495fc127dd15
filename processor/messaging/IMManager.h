#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IWSSession;

namespace Proto {
struct Message;
namespace DELIVERY_MESSAGES {
struct Command;
}
namespace LOAD_MESSAGES {
struct Command;
}
}  // namespace Proto

namespace Processor {

class ClientContainer;
class ConferenceContainer;
struct BatchWrite;
class UserList;

// Instant messages: the history store (history.db, table `messages`), the fan-out of a batch to
// the users concerned, and history loads. Owned by the core, which it must not outlive; it
// keeps references to the core's registries and no state of its own between calls.
//
// Every operation runs on the calling (I/O) thread, opens its own history connection and may
// run concurrently with the others: SQLite serialises the writers, the registries guard
// themselves and sessions may be written from any thread. Failures are logged; Delivery
// also returns how its writes fared.
class IMManager {
public:
    // The history path is read once, here (setting HistoryDb of section Db), and so are the
    // bounds of section Messaging.
    IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users);
    IMManager(const IMManager&) = delete;
    IMManager& operator=(const IMManager&) = delete;

    // The longest message (text, preview, data and url together) a batch may carry, in bytes;
    // setting MaxMessageBytes of section Messaging, read once, here.
    uint64_t MaxMessageBytes() const { return maxMessageBytes_; }

    // The path the manager stores to and loads from.
    const std::string& HistoryPath() const { return historyPath_; }
    // Tests and the core point the manager at the path the core resolved.
    void SetHistoryPath(std::string path) { historyPath_ = std::move(path); }

    // Nothing to migrate: the core creates the history tables at start.
    void UpdateDB() {}

    // Stores every message of a batch that was already checked against its sender (one
    // transaction each) and sends deliveries, status notices and read receipts to the live
    // command sessions of the users concerned. A message whose write fails or is refused is
    // left out of the fan-out, so its sender is never told it was sent. Typing events are
    // relayed and never stored. `stored`, when set, is called with each message right after its
    // write committed and before anybody is sent it (the links of a stored message open their
    // attachments there, and those of a message that was not stored never do); when it answers
    // false the message fares as one whose write failed: it is sent to nobody and counted as
    // failed. Returns what became of each message that is not a typing event: stored, refused
    // or failed.
    BatchWrite Delivery(const Proto::DELIVERY_MESSAGES::Command& batch,
                        const std::function<bool(const Proto::Message&)>& stored = {});

    // Answers a history load of the session's user with at most one "delivery_messages" frame
    // (synchronising, full, or one page of one chat with its "history_page"). Private messages
    // addressed to the user that were waiting are marked delivered, and their senders told.
    // A session not logged on is refused (logged).
    void LoadMessages(const std::shared_ptr<IWSSession>& session,
                      const Proto::LOAD_MESSAGES::Command& request);

    // Sends a session that has just logged on the private messages that wait for its user
    // (stored while the user was offline), oldest first, at most kPendingAtLogon of them (the
    // newest, within the bytes of a history answer), and
    // marks them delivered with status notices to their senders. Nothing when none wait.
    static constexpr int kPendingAtLogon = 500;
    void DeliverPending(const std::shared_ptr<IWSSession>& session);

    // Whether the history holds a private message that `from` sent to `to` (one indexed
    // look-up); false when the history cannot be read.
    bool HasPrivateMessage(int64_t from, int64_t to) const;

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    std::string historyPath_;
    // Every history answer is a page of at most this many messages and, beyond its first
    // message, this many bytes; the client continues below its oldest message.
    uint32_t loadMaxRows_;
    uint64_t loadMaxBytes_;
    uint64_t maxMessageBytes_;
};

}  // namespace Processor
