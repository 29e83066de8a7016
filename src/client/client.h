// The WebSocket clients: the Client record, the endpoint behind "/file" (serveFile) that makes
// one per accepted handshake, and its writer (writePump). Calls websocket, hub, http's handler
// interface and base. The endpoint logs handshake failures; the writer logs nothing and never
// tells the hub anything.
#pragma once

#include <cstddef>

#include "http/handler.h"
#include "hub/hub.h"
#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace client {

// The process-wide handshake settings, fixed at compile time and only read.
inline constexpr websocket::Upgrader upgrader{};

// Stack of each writer thread. writePump's deepest path (a frame write, or the close linger
// with its 1 KiB sink) touches under 8 KiB; the rest is headroom for libc and the sanitizers'
// own factor (base/thread.h).
inline constexpr size_t kWriterStackBytes = 64 * 1024;

// The line feed that ends every message's payload.
inline constexpr std::string_view newline = "\n";

// One connected WebSocket peer. The hub's set and the writer each hold it; it is released when
// both have let go. All fields are set before it is registered and never change; send (from
// hub::Subscriber, capacity 256) is put to and closed by the hub alone.
struct Client : hub::Subscriber {
  Client(hub::Hub* h, websocket::Conn c) : hub(h), conn(std::move(c)) {}

  hub::Hub* hub; // never used by the writer; kept so the record names its hub
  websocket::Conn conn;

  // The writer: sends each queued message as one text message (payload: the message and
  // newline) until the queue is closed and empty, then the close frame 88 00; ends at the
  // first failed open or finish without a close frame. Closes the socket on every way out.
  // Logs nothing and does not tell the hub.
  void writePump();

  // One turn of writePump: takes the next item (waiting for it) and handles it. Returns false
  // when the writer is done (close frame sent or a write failed); the socket is not closed here.
  bool pumpOne();
};

// The handler of "/file": the handshake under upgrader; a failure is logged as its bare text and
// the handler returns (the peer has its error answer, or its connection is closed). On success
// makes the Client, puts it on hub.register_ (waiting until the hub takes it), starts writePump
// on a detached thread of kWriterStackBytes and returns. If the system refuses the thread, the
// socket is closed and "websocket: cannot start the writer: " and the reason is logged; the
// record stays with the hub until its queue fills.
void serveFile(hub::Hub& hub, http::ResponseWriter& w, const http::Request& r);

} // namespace client
