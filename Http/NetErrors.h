#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

// The front end's log line for network errors, and the payload preview of its log lines.
namespace Http {

// Ordinary ends of a connection: reset, aborted, cancelled, end of file, TLS truncation, HTTP
// end of stream, WebSocket closed.
bool is_expected_stream_close(const boost::system::error_code& ec);

// Logs "{step} error: {message}" (with " (from {ip})" for a peer's) at warning on "Error", unless the error is an ordinary end of
// a connection. The lines go through the shared budget of lines (Common::SourceLogThrottle::
// Shared, capped over all sources): those of a peer's connection (a request cut short or
// malformed, a failed TLS handshake, a write or close that failed) in the budget of the peer's
// address ip, the server's own steps (the listener's) in one budget of their own. Safe from any
// thread.
void fail(const boost::system::error_code& ec, const char* what);
void fail(const boost::system::error_code& ec, const char* what, std::string_view ip);

// Whether a warning about a refused peer at address ip (over a connection limit, out of receive
// budget, too slow, closed to make room) may be written now: refusals come in floods, so they
// share the address's budget of lines (Common::SourceLogThrottle::Shared, with its cap over all
// addresses), and one address's refusals never hide another's. When lines of the address were
// held back, a line telling how many goes first. Safe from any thread.
bool refusal_log_allowed(std::string_view ip);

// The line for the end of a WebSocket session's read loop (peer "ip:port"): none for our own
// abort (operation_aborted), info for a close or an ordinary end, a silent peer dropped at the
// idle limit included (within the address's budget of info lines,
// Common::SourceLogThrottle::SharedInfo), else an error that the peer's address ip
// shares a budget of lines with every other line its input triggers. closing: the connection had
// begun to close when the read ended (our close, the peer's close handshake, the stream's own
// deadline); a read that the closed socket then fails as a bad descriptor ended with the close,
// and is logged as one.
void log_ws_read_end(const boost::system::error_code& ec, std::string_view peer,
                     std::string_view ip, bool closing);

// The first `limit` bytes of outside text on one line (tab, LF and CR become spaces, other
// control characters and bytes that are not UTF-8 "\xNN"), with "..." when it was longer.
std::string log_preview(std::string_view payload, std::size_t limit = 256);

}  // namespace Http
