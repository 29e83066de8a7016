// The WebSocket clients: the Client record, the endpoint behind "/file" (serveFile) that makes
// one per accepted handshake, and the client's service on a loop. Calls websocket, hub, loop,
// http's handler interface and base. The endpoint logs handshake failures; a client logs
// nothing.
//
// Who owns what. The hub's thread owns the set and the offers: it appends to send, closes it
// and wakes the client's loop. The client's loop thread owns everything else: the socket, the
// write state (the batch being written and where it stopped, the control frame to answer),
// the frame reader and the timers. A client reaches the hub only by offering itself on
// hub.unregister, which never waits.
//
// How a client ends, always on its loop: (1) the hub closed send (queue full, or it left):
// what is queued goes out, then 88 00, then the linger; (2) the peer sent a close frame: the
// batch being written is finished, the answer goes out, then the linger; (3) the peer's
// stream ended or was reset, a write failed or stalled for 20 s, or the peer broke the
// protocol: the socket is closed at once, without a close frame. In every case the client
// leaves the loop, asks the hub to remove it (unless the hub dropped it already), and the loop
// lets go of the record.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/queue.h"
#include "base/thread.h"
#include "http/handler.h"
#include "hub/hub.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace client {

// The process-wide handshake settings, fixed at compile time and only read.
inline constexpr websocket::Upgrader upgrader{};

// Handshakes done on an event loop that may wait at once for the hub's registration; more wait
// on their loop and are offered again after kRegistrarRetry.
inline constexpr size_t kRegistrarQueue = 1024;
inline constexpr std::chrono::milliseconds kRegistrarRetry{1};
// The registrar's thread only takes and puts: a small stack does.
inline constexpr size_t kRegistrarStack = 64 * 1024 * base::kSanitizerStackFactor;

// The line feed that ends every message's payload.
inline constexpr std::string_view newline = "\n";

// The most messages a client takes from its queue at once and sends with one gathering write
// (the most one write can carry, see websocket::kGatherPieces). A full take is followed by
// another at once; it keeps the messages a client holds beyond its queue few.
inline constexpr size_t kBatchMessages = 64;

// On a dense stream a client takes from its queue at most once per kCoalesce: messages that
// come sooner after a take wait for the next one and go out together in one write. A sparser
// stream (a gap longer than kCoalesce) is sent as soon as each message arrives, so it gains no
// delay. Each write to a socket costs the system far more than the bytes in it, so on a dense
// stream this is what lets one loop serve many clients; a full take (a backlog) is followed by
// the next at once, so it never limits how fast a client's queue drains.
inline constexpr std::chrono::milliseconds kCoalesce{4};

// The most bytes a client reads from its socket per turn of its loop. Peers send little (a
// ping, a close); a peer that sends more is read a bounded piece per turn and costs CPU, not
// memory.
inline constexpr size_t kReadChunk = 4096;

// One connected WebSocket peer. The hub's set and the client's loop each hold it; it is
// released when both have let go. hub and conn are set before it is registered; send (from
// hub::Subscriber, capacity 256) is put to and closed by the hub alone.
class Client : public hub::Subscriber {
public:
  // coalesce is kCoalesce but in tests.
  Client(hub::Hub* h, websocket::Conn c, std::chrono::milliseconds coalesce = kCoalesce);

  hub::Hub* hub;
  websocket::Conn conn;

  // On the loop thread of l, once: l becomes this client's loop for life (it must be the loop
  // set in Subscriber::loop), the loop takes a hold of the record and starts reading the
  // socket. Nothing is written until the hub has registered the client and told the loop.
  // If the loop cannot watch the socket, the client ends at once as in (3).
  void attach(std::shared_ptr<Client> self);

  // From the hub, on the loop thread: registration, new messages or a closed queue.
  void onReady() override;

  // True once the client has ended and its socket is closed.
  bool ended() const { return phase_ == Phase::ended; }

private:
  enum class Phase {
    open,    // writing messages as they come
    closing, // our close frame is out: reading and dropping until the peer ends or the linger
    ended,
  };

  // Writes what is due, in order: the rest of the batch in progress, the control frame to
  // answer, then the next batch from send (or the close frame once send is closed and empty),
  // until everything is out or the socket would block.
  void pump();
  // pump's work, also when waiting for room: the socket has just reported it.
  void drive();
  void progress(bool tookBytes);
  void leaveHub();
  void onEvents(uint32_t events);
  void readPeer();
  void lingerRead();
  void answer(uint8_t opcode, std::string_view payload);
  void waitWritable(bool wait);
  void onStall();
  // True when the take due now should wait for the next kCoalesce mark; then a timer is set
  // that takes it.
  bool deferTake();
  void startLinger();
  // Leaves the loop and the hub and closes the socket; the loop lets go of the record.
  void end();

  std::shared_ptr<Client> self_; // the loop's hold, from attach to end
  Phase phase_ = Phase::open;
  bool attached_ = false;
  bool registered_ = false;   // the hub has told us: from now on writing is allowed
  bool peerClosed_ = false;   // the peer's close frame came: nothing more after our answer
  bool wantWritable_ = false; // the socket would block; waiting for kWritable
  bool leftHub_ = false;      // asked the hub to remove us (or found it had)

  // The messages being written, and how far (bytes of their frames) the socket took them.
  std::vector<base::Message> batch_;
  size_t batchSent_ = 0;
  // The control frame being written (a pong, a close answer or our close frame), then the
  // latest one still to write; a newer pong replaces an unwritten one, a close replaces both.
  std::array<uint8_t, websocket::kMaxControlFrame> control_;
  size_t controlLen_ = 0, controlSent_ = 0;
  std::array<uint8_t, websocket::kMaxControlFrame> nextControl_;
  size_t nextControlLen_ = 0;

  websocket::FrameReader reader_;
  // The stall bound: the last time the socket took a byte, and the timer watching it.
  loop::Clock::time_point lastProgress_;
  loop::TimerId stallTimer_ = 0;
  loop::TimerId lingerTimer_ = 0;
  // The last take from send that found messages and was not full, and the timer of a deferred
  // take (see kCoalesce).
  const std::chrono::milliseconds coalesce_;
  loop::Clock::time_point lastTake_{};
  loop::TimerId takeTimer_ = 0;
  size_t lingerDropped_ = 0;
};

// Handshakes that completed on an event loop wait here for the hub. The put on the hub's
// registrations queue waits until the hub's loop takes the record; that wait must not hold an
// event loop (and every connection on it), so one thread of its own does it for all of them,
// in arrival order. The client is already attached to its loop, which writes nothing until the
// hub, having taken the record, tells it: the record is in the hub's set before its first
// write. Made at start-up with the hub and the loops, so that the process's threads are all
// there before the first connection. Its thread is never stopped: the record must live as
// long as the process.
class Registrar {
public:
  // Starts the registrar's thread; fails with the system's text when it cannot.
  static base::Result<std::unique_ptr<Registrar>> start(hub::Hub& hub);

  // Any thread, never waits: queues client for registration; false when the queue is full.
  bool offer(std::shared_ptr<Client> client) { return pending_.offer(std::move(client)); }

private:
  explicit Registrar(hub::Hub& hub) : hub_(hub) {}

  hub::Hub& hub_;
  base::Queue<std::shared_ptr<Client>> pending_{kRegistrarQueue};
};

// The handler of "/file": the handshake under upgrader; a failure is logged as its bare text and
// the handler returns (the peer has its error answer, or its connection is closed). On success
// makes the Client and, once the hub has taken it from hub.registrations, lets it write.
// On an event loop (the usual case) it returns at once and never waits: the client stays on
// the loop that served the HTTP connection; the rest of a 101 answer the socket did not take
// is written when the socket has room; then the client is attached there and the put on
// registrations is left to registrar's thread. The hub tells the loop when the record is in
// its set, and nothing is written before that. Without a loop (a connection on a thread of
// its own) it writes the answer's rest and puts the record itself, waiting for the hub, and
// hands the client to one of loops' loops.
void serveFile(hub::Hub& hub, loop::LoopPool& loops, Registrar& registrar, http::ResponseWriter& w,
               const http::Request& r);

} // namespace client
