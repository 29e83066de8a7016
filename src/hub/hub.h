// Hub: owns the set of connected clients and fans every message out to them. Only the hub's
// own thread (run) reads or changes the set; other threads reach the hub through its two
// rendezvous queues. The hub never waits on a client: a client whose send queue is full is
// dropped on the spot. Knows queues and clients, nothing of sockets. Logs nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <random>
#include <unordered_map>

#include "base/message.h"
#include "base/queue.h"

namespace hub {

// Room in each client's send queue; the message that finds it full drops the client.
inline constexpr size_t kSendCapacity = 256;

// What the hub knows of a client: its send queue, taken from by the client's writer. The
// WebSocket client record (client/client.h) extends it. Only the hub ever closes send.
struct Subscriber {
  virtual ~Subscriber() = default;
  base::Queue<base::Message> send{kSendCapacity};
};

using ClientRef = std::shared_ptr<Subscriber>;

class Hub {
  // Declared first: the queues below are made with it.
  std::shared_ptr<base::Selector> selector_;

public:
  Hub();

  // The registered clients, each mapped to true; membership is all that is consulted.
  // Touched by the hub's thread alone.
  std::unordered_map<ClientRef, bool> clients;
  // Rendezvous queues: a put waits until the hub's loop has taken the item.
  base::Queue<base::Message> broadcast;
  base::Queue<ClientRef> register_; // "register" is a reserved word in C++

  // The loop: step() for ever. Run on a thread of its own; never returns.
  [[noreturn]] void run();

  // One turn: waits until a client or a message is offered (taking one of the two at random
  // with equal chance when both are), then handles it.
  void step();

  // A client taken from register_: joins the set (no change when already there).
  void addClient(ClientRef client);
  // A message taken from broadcast: offered once to every client in the set without waiting;
  // a client whose queue is full has its queue closed and leaves the set, and the pass goes
  // on with the others.
  void fanOut(const base::Message& message);

private:
  std::mt19937_64 rng_;
};

std::unique_ptr<Hub> newHub();

} // namespace hub
