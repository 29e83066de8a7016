#include "hub/hub.h"

#include <vector>

namespace hub {

Hub::Hub()
    : selector_(std::make_shared<base::Selector>()), broadcast(0, selector_),
      register_(0, selector_), rng_(std::random_device{}()) {}

std::unique_ptr<Hub> newHub() { return std::make_unique<Hub>(); }

void Hub::run() {
  for (;;)
    step();
}

void Hub::step() {
  base::Selectable* queues[] = {&register_, &broadcast};
  size_t chosen = base::selectReady(*selector_, queues, rng_);
  if (chosen == 0) {
    if (auto client = register_.tryTake())
      addClient(std::move(*client));
  } else {
    if (auto message = broadcast.tryTake())
      fanOut(*message);
  }
}

void Hub::addClient(ClientRef client) { clients.emplace(std::move(client), true); }

void Hub::fanOut(const base::Message& message) {
  // Erasing while iterating an unordered_map is safe for the other elements: each client that
  // was in the set when the pass began is offered the message exactly once.
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->first->send.offer(message)) {
      ++it;
    } else {
      // Dropped rather than waited for: one slow browser must never hold up the sensor loop
      // or the other clients.
      it->first->send.close();
      it = clients.erase(it);
    }
  }
}

} // namespace hub
