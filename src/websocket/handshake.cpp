/*
 * Performs the server side of the WebSocket opening handshake. checkRequest runs the token,
 * method, version, origin and key checks; upgradeWithoutWaiting answers a failed check with a
 * plain HTTP error, or takes the socket from the HTTP layer, clears its socket timeouts and makes
 * one non-waiting send of the 101 answer built by switchingAnswer and acceptValue. upgrade calls
 * it, then writes any unsent tail with sendAllWaiting before returning the Conn.
 */
#include "websocket/handshake.h"

#include <cerrno>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/syserror.h"
#include "base/tokens.h"
#include "http/status.h"

namespace websocket {

namespace {

using base::equalFoldAscii;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBase64Char(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '/';
}

constexpr std::string_view kSwitchingHead = "HTTP/1.1 101 Switching Protocols\r\n"
                                            "Upgrade: websocket\r\n"
                                            "Connection: Upgrade\r\n"
                                            "Sec-WebSocket-Accept: ";

} // namespace

// A partial send drops what went out and loops; EINTR retries; EAGAIN or EWOULDBLOCK waits in poll
// with no timeout; any other error returns false. MSG_NOSIGNAL turns a gone peer into EPIPE rather
// than SIGPIPE.
bool sendAllWaiting(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
  return true;
}

bool hasToken(std::span<const std::string_view> occurrences, std::string_view word) {
  return base::listHasToken(occurrences, word, base::ListForm::strict);
}

bool originAuthority(std::string_view origin, std::string_view& authority) {
  // Controls, blanks and DEL anywhere reject the value before any parsing.
  for (char c : origin)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return false;
  std::string_view rest = origin;
  size_t colon = origin.find(':');
  size_t slash = origin.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // A scheme: a letter, then letters, digits, '+', '-' or '.'.
    std::string_view scheme = origin.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0]))
      return false;
    for (char c : scheme)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
        return false;
    rest = origin.substr(colon + 1);
  }
  authority = {};
  // Without "//" there is no authority: "null" returns true with an empty authority.
  if (rest.substr(0, 2) != "//")
    return true;
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#', and user information up to the last '@' is
  // dropped, so "//u:p@h:80/" yields "h:80".
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos)
    auth.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 host holds ':' itself, so the port is only what follows "]:"; "[::1]:8080"
  // gives "8080" and "[::1]x" fails.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos)
      return false;
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return false;
    port = after.empty() ? after : after.substr(1);
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    port = auth.substr(c + 1);
  }
  for (char c : port)
    if (!isDigit(c))
      return false;
  authority = auth;
  return true;
}

bool sameOrigin(const http::Request& r) {
  const std::string_view* origin = r.headers.get("Origin");
  if (origin == nullptr)
    return true;
  std::string_view authority;
  if (!originAuthority(*origin, authority))
    return false;
  return equalFoldAscii(authority, r.host);
}

bool validKey(std::string_view key) {
  // 16 bytes encode to 24 Base64 characters, the last two being "==".
  if (key.size() != 24 || key.substr(22) != "==")
    return false;
  for (char c : key.substr(0, 22))
    if (!isBase64Char(c))
      return false;
  return true;
}

std::string acceptValue(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kAcceptGuid.size());
  input.append(key).append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL: 4 * 7 + 1 = 29 bytes for the
  // 20-byte digest, of which n = 28 are kept.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string switchingAnswer(std::string_view key) {
  std::string answer;
  // kSwitchingHead is 97 bytes; with the 28-byte accept value and the final empty line the answer
  // is 129 bytes.
  answer.reserve(kSwitchingHead.size() + 28 + 4);
  answer.append(kSwitchingHead).append(acceptValue(key)).append("\r\n\r\n");
  return answer;
}

CheckResult checkRequest(const Upgrader& u, const http::Request& r) {
  // The first failing check wins, so a POST without the upgrade tokens gets 400, not 405.
  auto values = [&](std::string_view name) { return r.headers.values(name); };
  if (!hasToken(values("Connection"), "upgrade"))
    return {400, kNoUpgradeToken};
  if (!hasToken(values("Upgrade"), "websocket"))
    return {400, kNoWebsocketToken};
  if (r.method != "GET")
    return {405, kMethodNotGet};
  if (!hasToken(values("Sec-Websocket-Version"), "13"))
    return {400, kBadVersion};
  if (!(u.checkOrigin ? u.checkOrigin(r) : sameOrigin(r)))
    return {403, kOriginNotAllowed};
  const std::string_view* key = r.headers.get("Sec-Websocket-Key");
  if (key == nullptr || !validKey(*key))
    return {400, kBadKey};
  return {};
}

base::Result<Upgraded> upgradeWithoutWaiting(const Upgrader& u, http::ResponseWriter& w,
                                             const http::Request& r) {
  CheckResult check = checkRequest(u, r);
  if (check.status != 0) {
    w.header().set("Sec-Websocket-Version", "13");
    http::plainError(w, check.status, http::statusText(check.status));
    return base::Error{std::string(check.text)};
  }
  std::optional<http::Connection> taken = w.takeOver();
  if (!taken)
    return base::Error{std::string(kAnswerStarted)};
  // From here conn owns the socket, so every failure below releases it with closeSocket.
  Conn conn(taken->fd, u.frameWriteStall);
  if (!taken->buffered.empty()) {
    // The peer framed data before it knew the answer; whatever it meant cannot be trusted.
    conn.closeSocket();
    return base::Error{std::string(kDataBeforeHandshake)};
  }
  // The WebSocket has no deadlines of the HTTP layer's: frame writes bound themselves.
  timeval none{};
  ::setsockopt(taken->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(taken->fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  std::string answer = switchingAnswer(*r.headers.get("Sec-Websocket-Key"));
  ssize_t n;
  // Retried only on EINTR; EAGAIN or EWOULDBLOCK counts as nothing written, leaving the whole
  // answer unsent.
  do {
    n = ::send(taken->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    int err = errno;
    conn.closeSocket();
    return base::Error{"websocket: write: " + base::errnoText(err)};
  }
  // E.g. 100 of 129 bytes sent leaves the last 29 in unsent, to be written before any frame.
  answer.erase(0, n > 0 ? static_cast<size_t>(n) : 0);
  return Upgraded{std::move(conn), std::move(answer), taken->loop};
}

base::Result<Conn> upgrade(const Upgrader& u, http::ResponseWriter& w, const http::Request& r) {
  base::Result<Upgraded> up = upgradeWithoutWaiting(u, w, r);
  if (!up)
    return up.error();
  Upgraded& done = up.value();
  // The rest of the 101 answer, without a time limit.
  if (!sendAllWaiting(done.conn.fd(), done.unsent)) {
    int err = errno;
    done.conn.closeSocket();
    return base::Error{"websocket: write: " + base::errnoText(err)};
  }
  return std::move(done.conn);
}

} // namespace websocket
