/*
 * Formats one log line per event in the life of a WebSocket session and holds no state of its own.
 * Opening lines go to the system logger at info level through a throttle keyed by the address.
 * Refusals and forced closes go to the error logger, and only after the address's refusal budget
 * allows the line. In both cases the ip picks the budget while the peer is what gets printed, so
 * many ports of one address share one allowance.
 */
#include "Http/WsSessionLog.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "Http/Router.h"
#include "Http/Timeouts.h"
#include "Http/NetErrors.h"
#include "Http/WsSession.h"
#include "common/Logger.h"
#include "common/SourceLog.h"

namespace Http {

namespace {

// Null means the budget refused the line; callers test the pointer before formatting, so a
// suppressed line costs no formatting.
std::shared_ptr<spdlog::logger> refusal_log(std::string_view ip) {
    return refusal_log_allowed(ip) ? Common::GetLogger(Common::kErrorLogger) : nullptr;
}

}  // namespace

void log_ws_accept_start(std::string_view peer, std::string_view ip, std::string_view target,
                         std::string_view ua) {
    // An empty User-Agent prints as "-", so the field is never blank.
    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(ip),
        *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
        "WS accept start: {} target={} ua={}", peer, log_preview(loggable_target(target)),
        ua.empty() ? std::string("-") : log_preview(ua));
}

void log_ws_accept_ok(std::string_view peer, std::string_view ip) {
    Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(ip),
                          *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
                          "WS accept ok: {}", peer);
}

void log_ws_accept_failed(const boost::system::error_code& ec, std::string_view peer,
                          std::string_view ip) {
    // A peer can make its handshakes fail at will: the line shares its address's budget.
    if (const auto log = refusal_log(ip)) {
        log->error("WS accept failed: {} error={}", peer, ec.message());
        // Stays under the same check as the line above, so one allowance covers both and a refused
        // one silences both.
        fail(ec, "accept", ip);
    }
}

void log_ws_logon_deadline(std::string_view peer, std::string_view ip, std::int64_t seconds) {
    if (const auto log = refusal_log(ip)) {
        log->warn("WS session closed: {} not logged on within {} s", peer, seconds);
    }
}

void log_ws_closed_to_make_room(std::string_view peer, std::string_view ip) {
    if (const auto log = refusal_log(ip)) {
        log->warn("WS session closed: {} not logged on, closed to make room", peer);
    }
}

void log_ws_over_receive_budget(std::string_view peer, std::string_view ip, std::size_t received) {
    if (const auto log = refusal_log(ip)) {
        log->warn("WS message refused: {} receive budget exhausted ({} bytes received)", peer,
                  received);
    }
}

void log_ws_message_too_slow(std::string_view peer, std::string_view ip, std::size_t received) {
    if (const auto log = refusal_log(ip)) {
        // The cast truncates to whole seconds: a limit of 2500 ms would print as 2.
        log->warn("WS message too slow: {} ({} bytes within {} s)", peer, received,
                  std::chrono::duration_cast<std::chrono::seconds>(kWsMessageTimeout).count());
    }
}

void log_ws_message_in_too_many_pieces(std::string_view peer, std::string_view ip,
                                       std::size_t pieces, std::size_t received) {
    if (const auto log = refusal_log(ip)) {
        log->warn("WS message refused: {} came in too many pieces ({} pieces, {} bytes)", peer,
                  pieces, received);
    }
}

void log_ws_slow_consumer(std::string_view peer, std::string_view ip, std::uint64_t queued) {
    if (const auto log = refusal_log(ip)) {
        // The seconds printed are the configured limit, not the measured stall, which can run
        // longer because WsWriteQueue only notices it at a timer look.
        log->warn("WS slow consumer disconnected: {} (nothing of a write taken for {} s, {} bytes "
                  "queued)",
                  peer, std::chrono::seconds(kWsWriteStallTime).count(), queued);
    }
}

}  // namespace Http
