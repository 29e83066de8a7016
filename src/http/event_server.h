// The HTTP/1.x server on event loops: accepted connections are spread over the loops of a
// LoopPool and each is served there as a small state machine (reading a head, answering, idle,
// closing) instead of on a thread of its own. It owns every accepted socket until a handler
// takes it over, the per-loop lists and bounds that keep unfriendly peers in check, and the
// accept loop. Calls base, loop, POSIX and the handler it is given; handlers run on the loop
// thread of their connection and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "http/handler.h"
#include "http/server.h"
#include "loop/pool.h"

namespace http {

// The bounds on what peers may make the server hold.
struct ServerLimits {
  // A connection that has sent part of a request head and then nothing for this long is
  // closed without an answer. Idle connections between requests are not timed.
  std::chrono::milliseconds partialHeadTimeout{60'000};
  // Bytes that incomplete request heads may hold, all connections together (split evenly
  // among the loops; their buffers take at most about twice this). When a head needs more, the connections that have held an incomplete
  // head the longest are closed, without an answer, until it fits.
  size_t partialHeadBudget = 64u << 20;
  // After an answer that closes the connection: input is read and dropped for at most this
  // long and this much, so the peer reads the answer instead of a reset.
  std::chrono::milliseconds lingerTime{500};
  size_t lingerBytes = 256u << 10;
  // When the descriptor table is full, each loop closes up to this many of its oldest idle
  // keep-alive connections to make room for new ones.
  size_t idleEvictionBatch = 16;
  // Descriptors held back for the files of requests on accepted connections: no connection
  // is accepted unless all of them are held, and a handler's open that finds the table full
  // is given one of them.
  size_t reservedDescriptors = 16;
};

// Counters of one server, for tests and benchmarks; read from any thread.
struct ServerStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};             // connections the loops serve now
  std::atomic<uint64_t> partialTimeouts{0};  // closed by partialHeadTimeout
  std::atomic<uint64_t> budgetEvictions{0};  // closed to keep partialHeadBudget
  std::atomic<uint64_t> idleEvictions{0};    // closed to make room in a full descriptor table
  std::atomic<uint64_t> partialHeadBytes{0}; // held by incomplete heads now
};

// Accepts on listener for ever, on the calling thread, and serves every connection on a loop
// of pool (which must outlive the process's use of it). Makes listener non-blocking. Passing
// accept failures are logged ("http: Accept error: TEXT; retrying in 5ms") and retried after a
// pause that doubles from 5 ms up to 1 s and starts again after a success; when the failure is
// a full descriptor table (which includes a reserve that cannot be filled up: "too many open
// files"), every loop is also asked to close its oldest idle connections. Any other failure ends
// the process with "HTTP server error: TEXT". Makes SIGPIPE ignored. stats, when given, is kept up
// to date and must outlive the server.
[[noreturn]] void serveOnLoops(Listener listener, Handler handler, loop::LoopPool& pool,
                               ServerLimits limits = {}, ServerStats* stats = nullptr);

} // namespace http
