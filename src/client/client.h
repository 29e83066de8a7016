// The WebSocket clients: the Client record, the endpoint behind "/file" (serveFile) that makes
// one per accepted handshake, and its writer (writePump). Calls websocket, hub, http's handler
// interface and base. The endpoint logs handshake failures; the writer logs nothing and never
// tells the hub anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "http/handler.h"
#include "hub/hub.h"
#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace client {

// The process-wide handshake settings, fixed at compile time and only read.
inline constexpr websocket::Upgrader upgrader{};

// Stack of each writer thread. writePump's deepest path (a batch write with its 4 KiB gather
// list, or the close linger with its 1 KiB sink) touches under 12 KiB (bench/fanout's
// writer_stack measures it); the rest is headroom for libc and the sanitizers'
// own factor (base/thread.h).
inline constexpr size_t kWriterStackBytes = 64 * 1024;

// Handshakes done on an event loop that may wait at once for the hub's registration; more wait
// on their loop and are offered again after kRegistrarRetry.
inline constexpr size_t kRegistrarQueue = 1024;
inline constexpr std::chrono::milliseconds kRegistrarRetry{1};

// The line feed that ends every message's payload.
inline constexpr std::string_view newline = "\n";

// The most messages the writer takes from its queue at once and sends with one gathering
// write. Under load a writer finds several queued and pays one wake-up and one write for all
// of them; the bound keeps the messages it holds beyond the queue's 256, and its stack, small.
inline constexpr size_t kWriterBatchMessages = 64;

// While messages come closer together than this, the writer sleeps this long after each write
// and then takes what has arrived, instead of waiting on its queue to be woken by every offer.
// A wake-up per message and client on the hub's one thread is what limits the fan-out; this
// trades at most this much extra delay on a dense stream for one wake-up and one write per
// linger. A sparser stream is sent as soon as each message arrives.
inline constexpr std::chrono::milliseconds kWriterLinger{2};

// One connected WebSocket peer. The hub's set and the writer each hold it; it is released when
// both have let go. All fields are set before it is registered and never change; send (from
// hub::Subscriber, capacity 256) is put to and closed by the hub alone.
struct Client : hub::Subscriber {
  Client(hub::Hub* h, websocket::Conn c) : hub(h), conn(std::move(c)) {
    batch_.reserve(kWriterBatchMessages);
  }

  hub::Hub* hub; // never used by the writer; kept so the record names its hub
  websocket::Conn conn;

  // The writer: sends each queued message as one text message (payload: the message and
  // newline) until the queue is closed and empty, then the close frame 88 00; ends at the
  // first failed open or finish without a close frame. Closes the socket on every way out.
  // Logs nothing and does not tell the hub.
  void writePump();

  // One turn of writePump: waits for the next item, takes it and whatever else is queued (up to
  // kWriterBatchMessages) and sends them in queue order with the same frames as one at a time.
  // Returns false when the writer is done (the queue was closed and empty and the close frame
  // was sent or failed, or a write failed); the socket is not closed here.
  bool pumpOne();

private:
  // The messages of the turn in progress; used by the writer alone and empty between turns,
  // so that a message is held only while it is being sent.
  std::vector<base::Message> batch_;
  // The next turn sleeps kWriterLinger before it takes: the last take emptied the queue, and
  // the stream is dense (the last wait was shorter than the linger, or the linger found
  // messages).
  bool lingerNext_ = false;
};

// The handler of "/file": the handshake under upgrader; a failure is logged as its bare text and
// the handler returns (the peer has its error answer, or its connection is closed). On success
// makes the Client, puts it on hub.register_ and, once the hub has taken it, starts writePump
// on a detached thread of kWriterStackBytes. On an event loop it returns at once: the rest of a
// 101 answer the socket did not take is written when the socket has room, and the put and the
// writer's start are left to the registrar's thread, so the loop never waits for the hub.
// Without a loop it waits for the hub itself. If the system refuses the writer's thread, the
// socket is closed and "websocket: cannot start the writer: " and the reason is logged; the
// record stays with the hub until its queue fills.
void serveFile(hub::Hub& hub, http::ResponseWriter& w, const http::Request& r);

} // namespace client
