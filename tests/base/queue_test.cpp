#include "base/queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Bounded waits: a test that would hang fails after this long instead.
constexpr auto kLimit = 10s;

TEST(Queue, BufferedPutTakeKeepsOrderAndOfferFailsWhenFull) {
  base::Queue<int> q(3);
  EXPECT_TRUE(q.offer(1));
  q.put(2);
  EXPECT_TRUE(q.offer(3));
  EXPECT_FALSE(q.offer(4)) << "a full queue refuses without waiting";
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(*q.take(), 1);
  EXPECT_EQ(*q.take(), 2);
  EXPECT_TRUE(q.offer(5));
  EXPECT_EQ(*q.take(), 3);
  EXPECT_EQ(*q.take(), 5);
  EXPECT_FALSE(q.tryTake().has_value());
}

TEST(Queue, CloseYieldsQueuedItemsThenClosedEveryTime) {
  base::Queue<std::string> q(4);
  q.put("a");
  q.put("b");
  q.close();
  EXPECT_TRUE(q.ready());
  EXPECT_EQ(*q.take(), "a");
  EXPECT_EQ(*q.take(), "b");
  EXPECT_FALSE(q.take().has_value());
  EXPECT_FALSE(q.take().has_value()) << "closed and empty stays so";
}

TEST(Queue, CloseWakesAWaitingTaker) {
  base::Queue<int> q(1);
  auto taker = std::async(std::launch::async, [&] { return q.take(); });
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout) << "take waits on an empty queue";
  q.close();
  ASSERT_EQ(taker.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(taker.get().has_value());
}

TEST(Queue, BufferedPutWaitsForRoom) {
  base::Queue<int> q(1);
  q.put(1);
  auto putter = std::async(std::launch::async, [&] { q.put(2); });
  EXPECT_EQ(putter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*q.take(), 1);
  ASSERT_EQ(putter.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(*q.take(), 2);
}

TEST(Queue, RendezvousPutReturnsOnlyOnceTaken) {
  base::Queue<int> q(0);
  EXPECT_FALSE(q.offer(1)) << "a rendezvous has no room to offer into";
  std::atomic<bool> returned{false};
  auto putter = std::async(std::launch::async, [&] {
    q.put(7);
    returned = true;
  });
  // The item is visible to a taker, but the putter must still be waiting.
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!q.ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(q.ready());
  EXPECT_EQ(putter.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(returned);
  EXPECT_EQ(*q.take(), 7);
  ASSERT_EQ(putter.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(returned);
}

TEST(Queue, RendezvousServesManyPuttersEachItemOnce) {
  base::Queue<int> q(0);
  constexpr int kPutters = 8, kEach = 500;
  std::vector<std::thread> putters;
  for (int p = 0; p < kPutters; ++p)
    putters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        q.put(p * kEach + i);
    });
  std::vector<int> seen(kPutters * kEach, 0);
  std::vector<int> lastPerPutter(kPutters, -1);
  for (int n = 0; n < kPutters * kEach; ++n) {
    int v = *q.take();
    ++seen[v];
    // Each putter's own items arrive in the order it put them.
    EXPECT_GT(v, lastPerPutter[v / kEach]);
    lastPerPutter[v / kEach] = v;
  }
  for (auto& t : putters)
    t.join();
  for (int count : seen)
    ASSERT_EQ(count, 1);
  EXPECT_FALSE(q.tryTake().has_value());
}

TEST(Queue, SelectTakesFromWhicheverQueueIsReady) {
  auto selector = std::make_shared<base::Selector>();
  base::Queue<int> a(0, selector);
  base::Queue<std::string> b(0, selector);
  base::Selectable* both[] = {&a, &b};
  std::mt19937_64 rng(1);

  auto putter = std::async(std::launch::async, [&] { b.put("x"); });
  EXPECT_EQ(base::selectReady(*selector, both, rng), 1u);
  EXPECT_EQ(*b.tryTake(), "x");
  ASSERT_EQ(putter.wait_for(kLimit), std::future_status::ready);

  auto putter2 = std::async(std::launch::async, [&] { a.put(3); });
  EXPECT_EQ(base::selectReady(*selector, both, rng), 0u);
  EXPECT_EQ(*a.tryTake(), 3);
  ASSERT_EQ(putter2.wait_for(kLimit), std::future_status::ready);
}

// A rendezvous put meets a selecting taker in two ways: while the taker is busy elsewhere the
// putter waits until it selects and takes; while the taker waits in selectReady (polling, or
// asleep after a while) the item is handed straight over and the putter goes on at once.
TEST(Queue, SelectingTakerHasTheItemWhenPutReturns) {
  auto selector = std::make_shared<base::Selector>();
  base::Queue<int> a(0, selector);
  base::Queue<std::string> b(0, selector);
  base::Selectable* both[] = {&a, &b};
  std::mt19937_64 rng(3);

  // Busy taker: the put waits.
  auto putter = std::async(std::launch::async, [&] { b.put("queued"); });
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!b.ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(b.ready());
  EXPECT_EQ(putter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(base::selectReady(*selector, both, rng), 1u);
  EXPECT_EQ(*b.tryTake(), "queued");
  ASSERT_EQ(putter.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(b.tryTake().has_value());

  // Waiting taker, caught while polling and again after it has gone to sleep.
  for (auto pause : {0ms, 100ms}) {
    auto taker = std::async(std::launch::async, [&] {
      size_t chosen = base::selectReady(*selector, both, rng);
      return chosen == 0 ? a.tryTake() : std::nullopt;
    });
    std::this_thread::sleep_for(pause);
    a.put(42);
    ASSERT_EQ(taker.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(taker.get(), 42) << "pause " << pause.count() << " ms";
    EXPECT_FALSE(a.tryTake().has_value()) << "handed over once";
  }
}

// With both queues always ready, each must be chosen about half the time. A fixed seed keeps
// the test deterministic; the tolerance is still wide (47% to 53% of 20,000 draws).
TEST(Queue, SelectChoosesReadyQueuesWithEqualChance) {
  auto selector = std::make_shared<base::Selector>();
  base::Queue<int> a(1, selector);
  base::Queue<int> b(1, selector);
  base::Selectable* both[] = {&a, &b};
  std::mt19937_64 rng(20261217);
  ASSERT_TRUE(a.offer(0));
  ASSERT_TRUE(b.offer(0));
  constexpr int kDraws = 20000;
  int fromA = 0;
  for (int i = 0; i < kDraws; ++i) {
    size_t chosen = base::selectReady(*selector, both, rng);
    auto& q = chosen == 0 ? a : b;
    ASSERT_TRUE(q.tryTake().has_value());
    ASSERT_TRUE(q.offer(i));
    fromA += chosen == 0;
  }
  EXPECT_GT(fromA, kDraws * 47 / 100);
  EXPECT_LT(fromA, kDraws * 53 / 100);
}

// Rendezvous putters hammering two queues, several of them racing for one queue (as
// connection threads do for the hub's registrations): no item is lost or taken twice, and
// each putter's items arrive in its order, whether queued or handed straight over. Runs under
// ThreadSanitizer in CI.
TEST(Queue, SelectUnderContentionLosesNothing) {
  auto selector = std::make_shared<base::Selector>();
  base::Queue<int> a(0, selector);
  base::Queue<int> b(0, selector);
  base::Selectable* both[] = {&a, &b};
  std::mt19937_64 rng(7);
  constexpr int kPuttersOnA = 4, kEach = 2000;
  std::vector<std::thread> putters;
  for (int p = 0; p < kPuttersOnA; ++p)
    putters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        a.put(p * kEach + i);
    });
  putters.emplace_back([&] {
    for (int i = 0; i < kEach; ++i)
      b.put(i);
  });
  std::vector<int> seenA(kPuttersOnA * kEach, 0);
  std::vector<int> lastOfPutter(kPuttersOnA, -1);
  int takenA = 0, nextB = 0;
  while (takenA < kPuttersOnA * kEach || nextB < kEach) {
    size_t chosen = base::selectReady(*selector, both, rng);
    if (chosen == 0) {
      auto v = a.tryTake();
      ASSERT_TRUE(v.has_value());
      ++seenA[*v];
      ASSERT_GT(*v, lastOfPutter[*v / kEach]);
      lastOfPutter[*v / kEach] = *v;
      ++takenA;
    } else {
      ASSERT_EQ(*b.tryTake(), nextB++);
    }
  }
  for (auto& t : putters)
    t.join();
  for (int count : seenA)
    ASSERT_EQ(count, 1);
  EXPECT_FALSE(a.tryTake().has_value());
  EXPECT_FALSE(b.tryTake().has_value());
}

// The bulk takes: FIFO order, the max bound, and the same end-of-queue rule as take().
TEST(Queue, BulkTakesMoveQueuedItemsInOrderUpToMax) {
  base::Queue<int> q(5);
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(q.offer(i));
  std::vector<int> out{0};
  EXPECT_EQ(q.takeAvailable(out, 2), 2u);
  EXPECT_EQ(q.takeSome(out, 0), 0u) << "max 0 takes nothing and does not wait";
  EXPECT_EQ(q.takeSome(out, 10), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "appended, in queue order";
  EXPECT_EQ(q.takeAvailable(out, 10), 0u) << "empty: nothing, at once";
  ASSERT_TRUE(q.offer(6));
  ASSERT_TRUE(q.offer(7));
  q.close();
  out.clear();
  EXPECT_EQ(q.takeSome(out, 1), 1u) << "after close the queued items still come first";
  EXPECT_EQ(q.takeAvailable(out, 5), 1u);
  EXPECT_EQ(out, (std::vector<int>{6, 7}));
  EXPECT_EQ(q.takeSome(out, 5), 0u) << "closed and empty";
  EXPECT_EQ(q.takeSome(out, 5), 0u);
}

// A waiting bulk taker is woken by an offer and by close.
TEST(Queue, TakeSomeWaitsUntilAnOfferOrClose) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "offer");
    base::Queue<int> q(4);
    std::vector<int> out;
    auto taker = std::async(std::launch::async, [&] { return q.takeSome(out, 4); });
    EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout) << "takeSome waits when empty";
    if (byClose)
      q.close();
    else
      ASSERT_TRUE(q.offer(9));
    ASSERT_EQ(taker.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(taker.get(), byClose ? 0u : 1u);
    EXPECT_EQ(out, byClose ? std::vector<int>{} : std::vector<int>{9});
  }
}

// Offers are notified only to a taker that waits: in lock step with a bulk taker that sleeps
// on the queue between items, every offer must still wake it (a lost wake-up shows as a
// timeout here, not as a hang). Runs under ThreadSanitizer in CI.
TEST(Queue, EveryOfferReachesAWaitingBulkTaker) {
  base::Queue<int> q(8);
  constexpr int kItems = 3000;
  std::atomic<int> taken{0};
  std::vector<int> got;
  std::thread taker([&] {
    std::vector<int> batch;
    while (q.takeSome(batch, 3) > 0) {
      got.insert(got.end(), batch.begin(), batch.end());
      taken.store(static_cast<int>(got.size()), std::memory_order_release);
      batch.clear();
    }
  });
  bool lost = false;
  for (int i = 0; i < kItems && !lost; ++i) {
    ASSERT_TRUE(q.offer(i));
    if (i % 5 == 4)
      continue; // now and then a burst, so that the taker finds several at once
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (taken.load(std::memory_order_acquire) <= i && !lost) {
      lost = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
  }
  q.close();
  taker.join();
  ASSERT_FALSE(lost) << "an offer did not wake the waiting taker";
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

} // namespace
