// Calls between users: the ring to every command session of the callee (or the caller's answer
// that the callee cannot be reached, with an incoming-call push for an offline callee), and the
// callee's answer, passed to the caller session that rang it and followed by a cancel to the
// callee's other sessions.
#include <spdlog/spdlog.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "processor/conference/CallRings.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/MemberActionRules.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/ClientContainer.h"
#include "proto/CmdCallRequest.h"
#include "proto/CmdCallResponse.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Ring = Proto::CALL_REQUEST::Command;
using RingType = Proto::CALL_REQUEST::Type;
using Answer = Proto::CALL_RESPONSE::Command;
using AnswerType = Proto::CALL_RESPONSE::Type;

// The time limit an answer carries when the callee is only reached by a push notice.
constexpr uint64_t kPushedCallTimeLimit = 1;

bool IsNumber(std::string_view name) {
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number a name of digits stands for (leading zeros allowed; "" is 0); none when it does
// not fit a user number.
std::optional<int32_t> NumberOf(std::string_view digits) {
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    int32_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data() + first, digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The id of a user that is not deleted, by number or display name; 0 when none (a failed read
// counts as none).
int64_t FindStoredUser(const std::string& mainDb, std::string_view name,
                       const std::optional<int32_t>& number, bool byNumber) {
    if (byNumber && !number) return 0;
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    const auto row =
        byNumber ? db::scalar<int64_t>(
                       conn, "select id from clients where deleted is null and number = ?", *number)
                 : db::scalar<int64_t>(
                       conn, "select id from clients where deleted is null and name = ?", name);
    return row && row.has_value() ? *row : 0;
}

Common::SourceLogThrottle& UnsolicitedAnswerLog() {
    return Common::SourceLogThrottle::Shared();
}

}  // namespace

void Conferences::CallRequest(const Session& session, const Ring& cmd) {
    const Client caller = clients_.GetClient(session);
    if (caller.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::CallRequest :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    const bool byNumber = IsNumber(cmd.name);
    const std::optional<int32_t> number = byNumber ? NumberOf(cmd.name) : std::nullopt;
    std::optional<Client> callee;
    for (Client& c : clients_.GetClients()) {
        if (byNumber ? (number && c.number == *number) : c.name == cmd.name) {
            callee = std::move(c);
            break;
        }
    }
    const auto answer = [&](int64_t id, AnswerType type, uint64_t limit) {
        session->write(Answer(id, 0, cmd.name, type, limit).Serialize());
    };
    const auto push = [&](int64_t userId) {
        push_.SendToClientAsync(mainDbPath_, userId, "Входящий звонок",
                                caller.name.empty() ? "Вам звонят" : caller.name + " звонит вам",
                                "/", "call", nlohmann::json());
    };
    // A user the caller may not reach is answered for as one that is not there: the answer
    // tells nothing of him, and he is neither rung nor pushed.
    const auto refuse = [&](int64_t calleeId) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
                              "CallRequest refused, client ({0:d}, {1:d}) may not reach user {2:d}",
                              caller.id, caller.connection_id, calleeId);
        answer(0, AnswerType::Unreachable, 0);
    };
    if (!callee) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "CallRequest error, client ({0:d}, {1:d}) trying to call to not connected responder "
            "{2}",
            caller.id, caller.connection_id, cmd.name);
        if (cmd.type == RingType::Invocation) {
            const int64_t id = FindStoredUser(mainDbPath_, cmd.name, number, byNumber);
            if (id != 0 && id != caller.id && !hooks_.MayStartContact(caller, id))
                return refuse(id);
            if (id != 0 && push_.HasSubscriptions(mainDbPath_, id)) {
                push(id);
                return answer(id, AnswerType::Unreachable, kPushedCallTimeLimit);
            }
        }
        return answer(0, AnswerType::Unreachable, 0);
    }
    if (callee->id == caller.id) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::info, "CallRequest error, client {0} trying autocall",
                              caller.id);
        return answer(0, AnswerType::Refused, 0);
    }
    const auto connection = static_cast<uint32_t>(caller.connection_id);
    // Withdrawing a ring of one's own stays possible whoever may be reached now.
    const bool withdrawing =
        cmd.type == RingType::Cancel && callRings_->WasRung(caller.id, connection, callee->id);
    if (!withdrawing && !hooks_.MayStartContact(caller, callee->id)) return refuse(callee->id);
    uint64_t limit = CallTimeLimit(callee->time_limit, caller.time_limit);
    const auto sessions = clients_.GetCommandSessions(callee->id);
    if (sessions.empty()) {
        if (cmd.type != RingType::Invocation) return;
        system_->info("CallRequest client ({0:d}, {1:d}) responder {2:d} has no command sessions",
                      caller.id, caller.connection_id, callee->id);
        if (push_.HasSubscriptions(mainDbPath_, callee->id)) {
            push(callee->id);
            limit = kPushedCallTimeLimit;
        }
        return answer(callee->id, AnswerType::Unreachable, limit);
    }
    if (cmd.type == RingType::Invocation) callRings_->Ring(caller.id, connection, callee->id);
    if (cmd.type == RingType::Cancel) callRings_->Withdraw(caller.id, connection, callee->id);
    const std::string ring = Ring(caller.name, caller.id, connection, cmd.type, limit).Serialize();
    for (const Session& s : sessions) {
        s->write(std::string(ring));
        system_->info("CallRequest client ({0:d}, {1:d}) invited ({2:d}, {3:d}) type {4:d}",
                      caller.id, caller.connection_id, callee->id, callee->connection_id,
                      static_cast<int32_t>(cmd.type));
    }
}

void Conferences::CallResponse(const Session& session, const Answer& cmd) {
    const Client answerer = clients_.GetClient(session);
    if (answerer.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::CallResponse :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    // Only a user that was rung by that caller session may answer it: anything else would let
    // a client push frames at sessions that never called it.
    if (!callRings_->WasRung(cmd.id, cmd.connection_id, answerer.id)) {
        uint64_t suppressed = 0;
        if (UnsolicitedAnswerLog().Allow(LogSource(session.get()), suppressed)) {
            error_->warn(
                "CallResponse dropped: client ({0:d}, {1:d}) was not rung by ({2:d}, {3:d}) "
                "(suppressed: {4:d})",
                answerer.id, answerer.connection_id, cmd.id, cmd.connection_id, suppressed);
        }
        return;
    }
    const uint64_t limit = CallTimeLimit(answerer.time_limit, clients_.GetTimeLimit(cmd.id));
    if (const Session caller =
            clients_.GetSession(cmd.id, static_cast<int32_t>(cmd.connection_id))) {
        caller->write(Answer(answerer.id, static_cast<uint32_t>(answerer.connection_id),
                             clients_.GetName(session), cmd.type, limit)
                          .Serialize());
        system_->info("CallResponse client ({0:d},{1:d}) responder ({2:d},{3:d}) result {4:d}",
                      answerer.id, answerer.connection_id, cmd.id, cmd.connection_id,
                      static_cast<int32_t>(cmd.type));
    } else {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_,
                              spdlog::level::err, "CallResponse Can't find client {0:d}", cmd.id);
    }
    const std::string cancel = Ring("", 0, 0, RingType::Cancel, 0).Serialize();
    for (const Session& s : clients_.GetCommandSessions(answerer.id)) {
        if (clients_.GetConnectionId(s) != answerer.connection_id) s->write(std::string(cancel));
    }
}

bool Conferences::IsRinging(int64_t callerId, int64_t calleeId) const {
    return callRings_->IsRinging(callerId, calleeId);
}

}  // namespace Processor
