#include "hub/hub.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Clients here are only their queues: the hub knows nothing else of them.
hub::ClientRef newClient() { return std::make_shared<hub::Subscriber>(); }

base::Message msg(int i) { return base::newMessage(std::to_string(i)); }

std::vector<std::string> drain(hub::Subscriber& c) {
  std::vector<std::string> out;
  while (auto m = c.send.tryTake())
    out.push_back(**m);
  return out;
}

TEST(Hub, WithNoClientsAMessageIsTakenAndDropped) {
  hub::Hub h;
  h.fanOut(msg(1));
  EXPECT_TRUE(h.clients.empty());
}

TEST(Hub, EveryClientGetsTheSameMessageObject) {
  hub::Hub h;
  auto a = newClient(), b = newClient();
  h.addClient(a);
  h.addClient(b);
  h.addClient(a); // registering twice changes nothing
  EXPECT_EQ(h.clients.size(), 2u);
  auto m = msg(42);
  h.fanOut(m);
  auto ga = a->send.tryTake(), gb = b->send.tryTake();
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->get(), m.get()) << "shared, not copied";
  EXPECT_EQ(gb->get(), m.get());
}

// One stalled client among others: it gets the first 256, the 257th closes its queue and
// removes it, and the others get every message in order, none skipped and none twice.
TEST(Hub, FullQueueDropsThatClientOnlyAndThePassGoesOn) {
  hub::Hub h;
  std::vector<hub::ClientRef> live;
  for (int i = 0; i < 5; ++i) {
    live.push_back(newClient());
    h.addClient(live.back());
  }
  auto stalled = newClient();
  h.addClient(stalled);

  const int total = static_cast<int>(hub::kSendCapacity) + 10;
  std::vector<std::vector<std::string>> got(live.size());
  for (int i = 0; i < total; ++i) {
    h.fanOut(msg(i));
    for (size_t c = 0; c < live.size(); ++c)
      for (auto& s : drain(*live[c]))
        got[c].push_back(s);
  }
  EXPECT_EQ(h.clients.size(), live.size());
  EXPECT_EQ(h.clients.count(stalled), 0u);
  EXPECT_TRUE(stalled->send.closed());
  auto stalledGot = drain(*stalled);
  ASSERT_EQ(stalledGot.size(), hub::kSendCapacity);
  for (size_t i = 0; i < stalledGot.size(); ++i)
    EXPECT_EQ(stalledGot[i], std::to_string(i));
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i)
      EXPECT_EQ(g[static_cast<size_t>(i)], std::to_string(i));
  }
}

// Several clients fill up during the same pass: each is closed once and removed, and every
// other client that was in the set is offered the message exactly once.
TEST(Hub, DroppingManyClientsInOnePassSkipsNobody) {
  hub::Hub h;
  std::vector<hub::ClientRef> all;
  for (int i = 0; i < 64; ++i) {
    all.push_back(newClient());
    h.addClient(all.back());
  }
  // Every other client is already full.
  for (size_t i = 0; i < all.size(); i += 2)
    for (size_t k = 0; k < hub::kSendCapacity; ++k)
      ASSERT_TRUE(all[i]->send.offer(msg(-1)));
  h.fanOut(msg(7));
  EXPECT_EQ(h.clients.size(), all.size() / 2);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(all[i]->send.closed());
      EXPECT_EQ(all[i]->send.size(), hub::kSendCapacity) << "the dropped client misses it";
    } else {
      EXPECT_FALSE(all[i]->send.closed());
      auto got = drain(*all[i]);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], "7");
    }
  }
}

// Through the real loop: a client registered after a message was taken never sees it, and
// the sensor side's put returns only once the hub has taken the message.
TEST(Hub, RunDeliversOnlyMessagesTakenAfterRegistration) {
  auto h = hub::newHub();
  std::thread loop([&] {
    for (int i = 0; i < 3; ++i)
      h->step();
  });
  auto early = newClient();
  h->registrations.put(early); // step 1
  h->broadcast.put(msg(1)); // step 2
  auto late = newClient();
  h->registrations.put(late); // step 3
  loop.join();

  EXPECT_EQ(drain(*early), std::vector<std::string>{"1"});
  EXPECT_TRUE(drain(*late).empty());
  EXPECT_EQ(h->clients.size(), 2u);
}

// The hub runs on its own thread while a producer and many registering threads race; every
// client receives, in order and without gaps, every message from the one after its
// registration on. Runs under ThreadSanitizer in CI.
TEST(Hub, ConcurrentRegistrationsAndBroadcasts) {
  auto h = hub::newHub();
  constexpr int kClients = 16, kMessages = 200;
  // Each step takes exactly one registration or one message; the last is the final message.
  std::thread loop([&] {
    for (int i = 0; i < kClients + kMessages + 1; ++i)
      h->step();
  });
  std::vector<hub::ClientRef> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(newClient());
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i)
      h->broadcast.put(msg(i));
  });
  std::vector<std::thread> registrars;
  for (auto& c : clients)
    registrars.emplace_back([&h, c] { h->registrations.put(c); });
  for (auto& r : registrars)
    r.join();
  producer.join();
  // Put after every registration, so every client must receive it.
  h->broadcast.put(msg(kMessages));
  loop.join();

  for (auto& c : clients) {
    auto got = drain(*c);
    ASSERT_FALSE(got.empty()) << "registered before the final message";
    ASSERT_LE(got.size(), hub::kSendCapacity);
    int first = std::stoi(got.front());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::to_string(first + static_cast<int>(i)));
    EXPECT_EQ(got.back(), std::to_string(kMessages));
  }
}

// A leave request removes the client and closes its queue once; for a client the hub has
// dropped already (or never had) it changes nothing and closes nothing a second time.
TEST(Hub, UnregisterRemovesOnceAndIgnoresClientsAlreadyGone) {
  auto h = hub::newHub();
  auto leaving = newClient(), stalled = newClient(), stranger = newClient(), stays = newClient();
  for (auto& c : {leaving, stalled, stays})
    h->addClient(c);
  for (size_t k = 0; k < hub::kSendCapacity; ++k)
    ASSERT_TRUE(stalled->send.offer(msg(-1)));
  h->fanOut(msg(1)); // drops the stalled one
  ASSERT_TRUE(stalled->send.closed());
  // Offered from "loop threads" without waiting; the hub takes them in its own steps.
  for (auto& c : {leaving, stalled, stranger, leaving})
    ASSERT_TRUE(h->unregister.offer(c));
  for (int i = 0; i < 4; ++i)
    h->step();
  EXPECT_EQ(h->clients.size(), 1u);
  EXPECT_EQ(h->clients.count(stays), 1u);
  EXPECT_TRUE(leaving->send.closed());
  EXPECT_EQ(drain(*leaving), std::vector<std::string>{"1"}) << "what was queued stays";
  EXPECT_FALSE(stranger->send.closed());
  h->fanOut(msg(2));
  EXPECT_EQ(drain(*stays), (std::vector<std::string>{"1", "2"}));
}

// A client served by a loop, counting how often the loop was told about it.
struct LoopClient : hub::Subscriber {
  int told = 0;
  void onReady() override { ++told; }
};

// A pass wakes each loop at most once, however many of its clients became ready, and a client
// whose wake-up is still on its way (pending) is not woken again; registering and dropping tell
// the loop too.
TEST(Hub, APassWakesEachLoopOnceAndNeverForAClientAlreadyWoken) {
  auto made0 = loop::Loop::create(), made1 = loop::Loop::create();
  ASSERT_TRUE(made0.ok() && made1.ok());
  loop::Loop* loops[2] = {made0.value().get(), made1.value().get()};
  hub::Hub h;
  std::vector<std::shared_ptr<LoopClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_shared<LoopClient>());
    clients.back()->loop = loops[i % 2];
    h.addClient(clients.back());
  }
  // Each registration told its loop; the loops have not run, so the wakes were batched.
  EXPECT_EQ(loops[0]->wakeCount(), 1u);
  EXPECT_EQ(loops[1]->wakeCount(), 1u);
  for (auto* l : loops)
    l->runOnce(std::chrono::milliseconds(0));
  for (auto& c : clients)
    EXPECT_EQ(c->told, 1);

  // Nobody cleared pending: the loops are still "on their way", so passes wake nobody.
  h.fanOut(msg(1));
  h.fanOut(msg(2));
  EXPECT_EQ(loops[0]->wakeCount(), 1u);
  EXPECT_EQ(loops[1]->wakeCount(), 1u);

  // Clients that took their messages (clearing pending first) are woken by the next pass,
  // with one post per loop.
  for (auto& c : clients) {
    c->pending.store(false);
    drain(*c);
  }
  h.fanOut(msg(3));
  EXPECT_EQ(loops[0]->wakeCount(), 2u);
  EXPECT_EQ(loops[1]->wakeCount(), 2u);
  for (auto* l : loops)
    l->runOnce(std::chrono::milliseconds(0));
  for (auto& c : clients)
    EXPECT_EQ(c->told, 2);

  // A client dropped while its wake-up is pending is not woken twice; one whose pending was
  // cleared is told about the drop, so that it sends the close frame.
  clients[0]->pending.store(false);
  for (size_t k = clients[0]->send.size(); k < hub::kSendCapacity; ++k)
    ASSERT_TRUE(clients[0]->send.offer(msg(-1)));
  for (size_t k = clients[1]->send.size(); k < hub::kSendCapacity; ++k)
    ASSERT_TRUE(clients[1]->send.offer(msg(-1)));
  h.fanOut(msg(4));
  EXPECT_EQ(h.clients.size(), clients.size() - 2);
  for (auto* l : loops)
    l->runOnce(std::chrono::milliseconds(0));
  EXPECT_EQ(clients[0]->told, 3);
  EXPECT_EQ(clients[1]->told, 2);
}

} // namespace
