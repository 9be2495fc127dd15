#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The log lines of a WebSocket session (peer "ip:port", ip its address): the info lines of its
// opening within the address's budget of info lines, and the warnings of what it refuses or
// ends within the address's budget of refusal lines (refusal_log_allowed). Any thread.
namespace Http {

// target and ua: the upgrade's target and User-Agent as they came (quoted cut and escaped).
void log_ws_accept_start(std::string_view peer, std::string_view ip, std::string_view target,
                         std::string_view ua);
void log_ws_accept_ok(std::string_view peer, std::string_view ip);
void log_ws_accept_failed(const boost::system::error_code& ec, std::string_view peer,
                          std::string_view ip);
void log_ws_logon_deadline(std::string_view peer, std::string_view ip, std::int64_t seconds);
void log_ws_closed_to_make_room(std::string_view peer, std::string_view ip);
void log_ws_over_receive_budget(std::string_view peer, std::string_view ip, std::size_t received);
void log_ws_message_too_slow(std::string_view peer, std::string_view ip, std::size_t received);
void log_ws_message_in_too_many_pieces(std::string_view peer, std::string_view ip,
                                       std::size_t pieces, std::size_t received);
void log_ws_slow_consumer(std::string_view peer, std::string_view ip, std::uint64_t queued);

}  // namespace Http
