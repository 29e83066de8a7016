#include "hub/hub.h"

#include <cstdint>

namespace hub {

Hub::Hub()
    : selector_(std::make_shared<base::Selector>()), broadcast(0, selector_),
      registrations(0, selector_), unregister(SIZE_MAX, selector_), rng_(std::random_device{}()) {}

std::unique_ptr<Hub> newHub() { return std::make_unique<Hub>(); }

void Hub::run() {
  for (;;)
    step();
}

void Hub::step() {
  base::Selectable* queues[] = {&registrations, &broadcast, &unregister};
  size_t chosen = base::selectReady(*selector_, queues, rng_);
  if (chosen == 0) {
    if (auto client = registrations.tryTake())
      addClient(std::move(*client));
  } else if (chosen == 1) {
    if (auto message = broadcast.tryTake())
      fanOut(*message);
  } else {
    if (auto client = unregister.tryTake())
      removeClient(*client);
  }
}

void Hub::addClient(ClientRef client) {
  if (clients.insert(client).second) {
    markReady(client);
    wakeLoops();
  }
}

void Hub::removeClient(const ClientRef& client) {
  auto it = clients.find(client);
  if (it == clients.end())
    return; // dropped already: its queue is closed and must not be closed again
  client->send.close();
  clients.erase(it);
  // Its loop sends what is left and the close frame, unless it has ended already.
  markReady(client);
  wakeLoops();
}

void Hub::fanOut(const base::Message& message) {
  // Erasing while iterating an unordered_set is safe for the other elements: each client that
  // was in the set when the pass began is offered the message exactly once.
  for (auto it = clients.begin(); it != clients.end();) {
    const ClientRef& client = *it;
    if (client->send.offer(message)) {
      markReady(client);
      ++it;
    } else {
      // Dropped rather than waited for: one slow browser must never hold up the sensor loop
      // or the other clients.
      client->send.close();
      markReady(client); // so that it sends what is left and the close frame
      it = clients.erase(it);
    }
  }
  wakeLoops();
}

void Hub::markReady(const ClientRef& client) {
  // Read before the exchange: under load most clients already have a wake-up on its way, and
  // a plain load keeps their cache line shared with the loop that serves them.
  if (!client->loop || client->pending.load(std::memory_order_relaxed) ||
      client->pending.exchange(true, std::memory_order_acq_rel))
    return;
  for (auto& [l, list] : ready_) {
    if (l == client->loop) {
      list.push_back(client);
      return;
    }
  }
  ready_.emplace_back(client->loop, std::vector<ClientRef>{client});
}

void Hub::wakeLoops() {
  for (auto& [l, list] : ready_) {
    if (list.empty())
      continue;
    // One post per loop and pass: the loop wakes once, however many of its clients are ready.
    l->post([ready = std::move(list)] {
      for (const ClientRef& client : ready)
        client->onReady();
    });
    list = {};
  }
}

} // namespace hub
