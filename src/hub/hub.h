// Hub: owns the set of connected clients and fans every message out to them. Only the hub's
// own thread (run) reads or changes the set; other threads reach the hub through its queues.
// The hub never waits on a client: a client whose send queue is full is dropped on the spot.
// Knows queues, clients and the loops that serve them (only to wake them), nothing of sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/message.h"
#include "base/queue.h"
#include "loop/loop.h"

namespace hub {

// Room in each client's send queue; the message that finds it full drops the client.
inline constexpr size_t kSendCapacity = 256;

// What the hub knows of a client: its send queue, taken from on the client's loop, and that
// loop, to wake. The WebSocket client record (client/client.h) extends it. Only the hub ever
// closes send.
struct Subscriber {
  virtual ~Subscriber() = default;

  // Runs on the client's loop when the hub has registered the client, or offered to its
  // queue, or closed it, since the client last cleared pending.
  virtual void onReady() {}

  base::Queue<base::Message> send{kSendCapacity};
  // The loop that serves this client, set before it is registered and never changed;
  // nullptr when something else takes from the queue by itself (nothing is then woken).
  loop::Loop* loop = nullptr;
  // True while a wake-up for this client is on its way or not needed (its loop is busy with
  // it, or waits for its socket): the hub wakes the loop only for a client it finds false,
  // and sets it. The loop sets it false right before it takes from send.
  std::atomic<bool> pending{false};
};

using ClientRef = std::shared_ptr<Subscriber>;

class Hub {
  // Declared first: the queues below are made with it.
  std::shared_ptr<base::Selector> selector_;

public:
  Hub();

  // The registered clients. Touched by the hub's thread alone.
  std::unordered_set<ClientRef> clients;
  // Rendezvous queues: a put waits until the hub's loop has taken the item.
  base::Queue<base::Message> broadcast;
  base::Queue<ClientRef> registrations;
  // A client that has ended asks to leave: offer (never put) it here from any thread,
  // loops included; the offer never waits, as the queue has no practical bound (each client
  // asks at most once). The hub removes the client and closes its queue if it is still in
  // the set, and does nothing otherwise (it was dropped already).
  base::Queue<ClientRef> unregister;

  // The loop: step() for ever. Run on a thread of its own; never returns.
  [[noreturn]] void run();

  // One turn: waits until a client, a leave request or a message is offered (taking one of
  // those ready at random with equal chance), handles it, then wakes the loops of the clients
  // that became ready (each loop at most once).
  void step();

  // A client taken from registrations: joins the set (no change when already there) and its loop
  // is told, so that it may start writing.
  void addClient(ClientRef client);
  // A client taken from unregister: leaves the set and has its queue closed (its loop is
  // told), if in the set; nothing happens otherwise.
  void removeClient(const ClientRef& client);
  // A message taken from broadcast: offered once to every client in the set without waiting;
  // a client whose queue is full has its queue closed and leaves the set, and the pass goes
  // on with the others. The loops of the clients that need waking are woken at the end of the
  // pass, each with one post (and so at most one eventfd write) for all its clients.
  void fanOut(const base::Message& message);

private:
  // Notes client for the wake-up at the end of the pass unless one is on its way.
  void markReady(const ClientRef& client);
  // Posts to each loop the clients noted for it.
  void wakeLoops();

  std::mt19937_64 rng_;
  // Per loop, the clients to tell at the end of the current pass; a handful of loops, so a
  // vector searched in order.
  std::vector<std::pair<loop::Loop*, std::vector<ClientRef>>> ready_;
};

std::unique_ptr<Hub> newHub();

} // namespace hub
