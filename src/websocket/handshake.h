// The server side of the WebSocket opening handshake: the request checks, the accept value
// and the 101 answer, under fixed settings (Upgrader). Calls the HTTP layer's request handler
// interface (http/handler.h) and base; knows nothing of Ion or the hub. Logs nothing: every
// failure comes back as a text for the caller to log.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "websocket/conn.h"

namespace websocket {

// The failure texts of the handshake, compared exactly by tests.
inline constexpr std::string_view kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
inline constexpr std::string_view kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
inline constexpr std::string_view kMethodNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
inline constexpr std::string_view kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
inline constexpr std::string_view kOriginNotAllowed =
    "websocket: request origin not allowed by Upgrader.CheckOrigin";
inline constexpr std::string_view kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";
inline constexpr std::string_view kDataBeforeHandshake =
    "websocket: client sent data before handshake is complete";
inline constexpr std::string_view kAnswerStarted =
    "websocket: the HTTP answer had already started, the connection cannot be taken over";

// The GUID that RFC 6455 appends to the key before hashing.
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The handshake settings. One record serves the whole process; it is fixed before the server
// accepts a connection and only read afterwards, so handshakes share it without a lock. No
// subprotocol is offered, compression is never negotiated and every connection owns its
// 1038-byte frame buffer (conn.h), so none of these has a setting.
struct Upgrader {
  // The origin check. Its failure text names this setting as "Upgrader.CheckOrigin".
  bool (*checkOrigin)(const http::Request& r) = nullptr; // nullptr: the same-origin rule
  // How long one frame write may wait without the peer taking a byte (see Conn).
  std::chrono::milliseconds frameWriteStall = kFrameWriteStall;
};

// True when one of the occurrences names word as a token. Each occurrence is a comma-separated
// list of elements, each optional blanks (space, tab), one RFC 9110 token and optional blanks;
// tokens match word ignoring ASCII case. An element of any other form (empty, a quoted string,
// a ";" parameter) ends the examination of its occurrence; the next occurrence is still read.
// No occurrences, or only empty ones: false.
bool hasToken(std::span<const std::string_view> occurrences, std::string_view word);

// The authority of an Origin value: host and port as written, without scheme, user information
// or path. "null" and other values without "//" have an empty authority. Returns false when
// the value cannot be read as a URL (control characters or blanks, a ':' in a relative
// reference's first segment, a bad scheme, an unclosed IPv6 bracket, a non-digit port).
bool originAuthority(std::string_view origin, std::string_view& authority);

// The same-origin rule: passes when the request has no "Origin" field, or when the authority
// of its first "Origin" equals r.host (as sent, port included) ignoring ASCII case. No default
// port is filled in on either side. An unreadable Origin fails.
bool sameOrigin(const http::Request& r);

// True when key is standard Base64 (RFC 4648 section 4, padding required) of exactly 16
// bytes: 22 alphabet characters then "==". Empty: false.
bool validKey(std::string_view key);

// The 28-character Sec-WebSocket-Accept value: Base64(SHA-1(key + kAcceptGuid)), the key
// taken as received.
std::string acceptValue(std::string_view key);

// The complete 101 answer for key: status line, Upgrade, Connection, Sec-WebSocket-Accept and
// the empty line; 129 bytes.
std::string switchingAnswer(std::string_view key);

// The outcome of the six request checks: status 0 when all pass, otherwise the status to
// answer (400, 403, 405) and the failure text.
struct CheckResult {
  int status = 0;
  std::string_view text;
};

// Runs the checks in order (Connection token, Upgrade token, GET, version 13, origin, key)
// and stops at the first that fails. Writes nothing.
CheckResult checkRequest(const Upgrader& u, const http::Request& r);

// The whole handshake on w for r. A failed check answers the peer with the plain error answer
// (the status's reason phrase as body, plus "Sec-Websocket-Version: 13"), leaves the HTTP
// connection to the HTTP layer and returns the check's text. Otherwise takes the connection
// over: bytes already read past the request close it at once (kDataBeforeHandshake); the 101
// answer goes out in one write with no time limit, and a failed write closes the connection
// and returns "websocket: write: " and the system's reason. On success returns the open
// connection, ready for writing.
base::Result<Conn> upgrade(const Upgrader& u, http::ResponseWriter& w, const http::Request& r);

// A connection that passed the handshake, as upgradeWithoutWaiting leaves it.
struct Upgraded {
  Conn conn;
  // The tail of the 101 answer that the socket did not take at once: it must be written
  // before anything else. Empty in the usual case.
  std::string unsent;
  // The event loop that served the HTTP connection (nullptr without one).
  loop::Loop* loop = nullptr;
};

// upgrade() for a handler running on an event loop: the same checks, answers and failures,
// but the 101 answer is written with one write that does not wait, and what the socket did
// not take comes back in unsent. A write that fails outright closes the connection and
// returns "websocket: write: " and the system's reason.
// Writes all of bytes to fd (blocking or not), waiting as long as it takes. False on a failed
// write, with errno set.
bool sendAllWaiting(int fd, std::string_view bytes);

base::Result<Upgraded> upgradeWithoutWaiting(const Upgrader& u, http::ResponseWriter& w,
                                             const http::Request& r);

} // namespace websocket
