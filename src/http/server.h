// The HTTP/1.x server: the listening socket, the accept loop's pieces (which failures pass, the
// back-off) and serve(), which hands connections to the event-loop driver (event_server.h).
// serveConnection() is the same service for one connection on a thread of its own, with
// blocking writes. Calls base/, loop/, POSIX and the handler it is given.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/router.h"

namespace loop {
class LoopPool;
}

namespace http {

// Body bytes the server reads and drops after an answer so that the connection can carry the
// next request; a longer body ends the connection instead.
inline constexpr uint64_t kMaxDiscardBytes = 1024 * 1024;

// A listening TCP socket. Move-only; closes the socket when destroyed.
class Listener {
public:
  Listener(int fd, int port, std::string address)
      : fd_(fd), port_(port), address_(std::move(address)) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound port (the one the system chose when asked for port 0).
  int port() const { return port_; }
  // The local address as error texts show it: "[::]:8000", or "0.0.0.0:8000" without IPv6.
  const std::string& address() const { return address_; }

private:
  int fd_;
  int port_;
  std::string address_;
};

// Listens on every local address at port: one dual-stack IPv6 socket where the host has
// IPv6, IPv4 otherwise, with SO_REUSEADDR. port is a decimal number 0..65535 (optionally after
// "+"), a TCP service name, or empty (the system picks). Failure texts:
// "listen tcp :8000: bind: address already in use", "listen tcp: address 70000: invalid port",
// "listen tcp: lookup tcp/abc: unknown port" (also "socket:", "setsockopt:", "listen:" forms).
base::Result<Listener> listen(std::string_view port);

// Accepts connections for ever on the calling thread and serves them on a pool of event
// loops made for this server (loop::defaultLoopCount() threads), as serveOnLoops() says:
// passing accept failures are logged ("http: Accept error: TEXT; retrying in 5ms") and retried
// after a pause that doubles from 5 ms up to 1 s; any other failure, or a pool that cannot be
// made, ends the process with "HTTP server error: TEXT". Makes SIGPIPE ignored.
[[noreturn]] void serve(Listener listener, Handler handler);

// Logs "Server starting on PORT" (port unchanged), listens (a failure ends the process with
// "HTTP server error: TEXT") and serves router for ever on the loops of pool.
[[noreturn]] void listenAndServeRoutes(std::string port, Router router, loop::LoopPool& pool);

// Serves one accepted connection on the calling thread until it ends: reads requests, calls
// handler for each, answers in order, skips unread bodies. Returns when the peer has gone,
// after a malformed request's answer, after an answer that ends the connection, or once a
// handler took the connection over. Closes fd unless it was taken over. SIGPIPE must be
// ignored by the process (serve() does that). Kept for handlers that must run where they may
// block: the event loops never call it.
void serveConnection(int fd, const Handler& handler);

// True for accept failures that pass (too many open files, an interrupted call, a connection
// aborted before it was taken, short of memory or buffers, network errors the kernel reports
// for the pending connection); the server retries after them.
bool isPassingAcceptError(int err);

// The pause schedule of the accept loop.
class AcceptBackoff {
public:
  // The pause after one more failure in a row: 5 ms, then doubling, never above 1 s.
  std::chrono::milliseconds fail();
  void reset() { pause_ = std::chrono::milliseconds(0); }

private:
  std::chrono::milliseconds pause_{0};
};

// A pause as the log shows it: "5ms", "640ms", "1s".
std::string formatPause(std::chrono::milliseconds pause);

} // namespace http
