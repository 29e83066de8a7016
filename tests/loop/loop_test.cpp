#include "loop/loop.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop/pool.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::create();
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0)
      close(r);
    if (w >= 0)
      close(w);
  }
  void put(char c = 'x') { ASSERT_EQ(write(w, &c, 1), 1); }
};

// Runs turns until done() holds or 5 s have passed; returns done().
template <class Done> bool turnUntil(loop::Loop& l, Done done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    l.runOnce(10ms);
  return done();
}

TEST(Loop, FileEventsFollowInterestAndStopAtRemoval) {
  auto l = newLoop();
  Pipe p;
  std::vector<uint32_t> seen;
  ASSERT_TRUE(l->addFile(p.r, loop::kReadable, [&](uint32_t ev) { seen.push_back(ev); }).ok());
  EXPECT_FALSE(l->addFile(p.r, loop::kReadable, [](uint32_t) {}).ok()) << "added twice";
  l->runOnce(0ms);
  EXPECT_TRUE(seen.empty()) << "nothing to read yet";
  p.put();
  l->runOnce(1000ms);
  ASSERT_EQ(seen, std::vector<uint32_t>{loop::kReadable});
  // Level-triggered: still unread, so reported again.
  l->runOnce(1000ms);
  EXPECT_EQ(seen.size(), 2u);

  // The write end: writable at once, and only while asked for.
  std::vector<uint32_t> wseen;
  ASSERT_TRUE(l->addFile(p.w, 0, [&](uint32_t ev) { wseen.push_back(ev); }).ok());
  l->runOnce(0ms);
  EXPECT_TRUE(wseen.empty());
  ASSERT_TRUE(l->setEvents(p.w, loop::kWritable).ok());
  l->runOnce(1000ms);
  EXPECT_EQ(wseen, std::vector<uint32_t>{loop::kWritable});
  EXPECT_EQ(l->fileCount(), 2u);

  l->removeFile(p.r);
  l->removeFile(p.w);
  seen.clear();
  wseen.clear();
  l->runOnce(0ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(wseen.empty());
  EXPECT_EQ(l->fileCount(), 0u);
  EXPECT_FALSE(l->setEvents(p.r, loop::kReadable).ok()) << "not added any more";
}

// Two readable pipes in one turn: whichever callback runs first removes and closes the other
// one's fd and registers a new fd that gets the same number. The event already fetched for
// the old registration must reach neither the old callback nor the new one.
TEST(Loop, AnEventFetchedForARemovedFdIsNotDeliveredToItOrToItsSuccessor) {
  auto l = newLoop();
  Pipe a, b;
  a.put();
  b.put();
  int calls = 0, successorCalls = 0;
  Pipe* others[2] = {&b, &a};
  Pipe* successor = nullptr;
  std::unique_ptr<Pipe> fresh;
  auto onReady = [&](int self) {
    return [&, self](uint32_t) {
      ++calls;
      Pipe* other = others[self];
      l->removeFile(other->r);
      l->removeFile(self == 0 ? a.r : b.r); // and itself, while running
      int number = other->r;
      close(other->r);
      fresh = std::make_unique<Pipe>();
      if (fresh->r != number) { // its read end takes the freed number
        ASSERT_EQ(dup2(fresh->r, number), number);
        close(fresh->r);
        fresh->r = number;
      }
      other->r = -1;
      successor = fresh.get();
      ASSERT_TRUE(l->addFile(fresh->r, loop::kReadable, [&](uint32_t) { ++successorCalls; }).ok());
    };
  };
  ASSERT_TRUE(l->addFile(a.r, loop::kReadable, onReady(0)).ok());
  ASSERT_TRUE(l->addFile(b.r, loop::kReadable, onReady(1)).ok());
  l->runOnce(1000ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(successorCalls, 0) << "the new registration has nothing to read";
  ASSERT_NE(successor, nullptr);
  successor->put();
  l->runOnce(1000ms);
  EXPECT_EQ(successorCalls, 1);
}

TEST(Loop, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  auto l = newLoop();
  // Every deadline of the ordered timers has passed before the loop first turns, so which
  // timer runs in which turn is decided by the loop alone, not by when this thread gets there.
  auto t0 = loop::Clock::now() - 1s;
  std::vector<std::string> order;
  l->addTimer(t0 + 30ms, [&] { order.push_back("30"); });
  l->addTimer(t0 + 10ms, [&] { order.push_back("10a"); });
  auto cancelled = l->addTimer(t0 + 20ms, [&] { order.push_back("cancelled"); });
  l->addTimer(t0 + 10ms, [&] { order.push_back("10b"); }); // equal deadline: order added
  l->addTimer(t0 + 20ms, [&] {
    order.push_back("20");
    // Due at once, earlier than all, but added by a callback: runs in a later turn, after
    // every timer due in this one.
    l->addTimer(t0, [&] { order.push_back("added"); });
  });
  l->addTimer(t0 + 20ms, [&] { order.push_back("20b"); });
  auto firstDone = l->addTimer(t0, [&] { order.push_back("0"); });
  // One timer in the future: the loop sleeps until it is due and never runs it early. Its
  // place among the others depends on how long the first turn takes to come, so it is
  // checked by its time alone.
  auto future = loop::Clock::now() + 30ms;
  loop::Clock::time_point futureRan{};
  l->addTimer(future, [&] { futureRan = loop::Clock::now(); });
  EXPECT_TRUE(l->cancelTimer(cancelled));
  EXPECT_FALSE(l->cancelTimer(cancelled)) << "cancelled twice";
  ASSERT_TRUE(
      turnUntil(*l, [&] { return order.size() == 7 && futureRan != loop::Clock::time_point{}; }));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "10a", "10b", "20", "20b", "30", "added"}));
  EXPECT_FALSE(l->cancelTimer(firstDone)) << "already ran";
  EXPECT_GE(futureRan, future) << "a timer ran before its deadline";
}

// A connection that re-arms a long timer on every write cancels far more timers than ever run;
// the loop must keep sleeping until the live one is due, and the live one must still run.
TEST(Loop, ManyCancelledTimersLeaveTheLiveOnesAlone) {
  auto l = newLoop();
  auto t0 = loop::Clock::now();
  int ran = 0;
  loop::TimerId id = 0;
  for (int i = 0; i < 10000; ++i) {
    if (id) {
      EXPECT_TRUE(l->cancelTimer(id));
    }
    id = l->addTimer(t0 + 1h, [&] { ++ran; });
  }
  l->addTimer(t0 + 5ms, [&] { ++ran; });
  ASSERT_TRUE(turnUntil(*l, [&] { return ran == 1; }));
  EXPECT_TRUE(l->cancelTimer(id));
}

TEST(Loop, PostsBetweenTwoTurnsWakeTheLoopOnceAndRunInOrder) {
  auto l = newLoop();
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      l->post([&ran, i] { ran.push_back(i); });
  });
  poster.join();
  EXPECT_EQ(l->wakeCount(), 1u) << "one eventfd write for the whole batch";
  EXPECT_TRUE(ran.empty()) << "posted tasks run on the loop's thread, in a turn";
  l->runOnce(1000ms);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(ran[i], i);
  // The next batch wakes it again, once.
  l->post([&] { ran.push_back(100); });
  l->post([&] { ran.push_back(101); });
  EXPECT_EQ(l->wakeCount(), 2u);
  l->runOnce(1000ms);
  EXPECT_EQ(ran.size(), 102u);
}

TEST(Loop, BeforeSleepHooksRunOnceAtTheEndOfEveryTurn) {
  auto l = newLoop();
  std::vector<std::string> order;
  l->addBeforeSleep([&] { order.push_back("hook1"); });
  l->addBeforeSleep([&] { order.push_back("hook2"); });
  l->post([&] { order.push_back("a"); });
  l->post([&] { order.push_back("b"); });
  l->runOnce(1000ms);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "hook1", "hook2"}));
  order.clear();
  l->runOnce(0ms);
  EXPECT_EQ(order, (std::vector<std::string>{"hook1", "hook2"}));
}

// Several threads post while the loop runs on its own thread: every task runs exactly once, on
// the loop's thread, each poster's tasks in its order, and the loop is woken at most once per
// turn that took a batch.
TEST(Loop, ConcurrentPostsAllRunInPosterOrderOnTheLoopThread) {
  auto l = newLoop();
  constexpr int kPosters = 4, kEach = 20000;
  std::vector<int> last(kPosters, -1);
  bool inOrder = true, onLoopThread = true;
  int turnsWithTasks = 0;
  size_t runThisTurn = 0;
  l->addBeforeSleep([&] {
    if (runThisTurn)
      ++turnsWithTasks;
    runThisTurn = 0;
  });
  std::thread runner([&] { l->run(); });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        l->post([&, p, i] {
          inOrder = inOrder && last[p] == i - 1;
          onLoopThread = onLoopThread && l->inLoopThread();
          last[p] = i;
          ++runThisTurn;
        });
    });
  for (auto& t : posters)
    t.join();
  l->stop();
  runner.join();
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(onLoopThread);
  for (int p = 0; p < kPosters; ++p)
    EXPECT_EQ(last[p], kEach - 1);
  // The stop task is posted too; each turn that ran tasks answered at most one wake.
  EXPECT_LE(l->wakeCount(), static_cast<uint64_t>(turnsWithTasks) + 1);
  EXPECT_LT(l->wakeCount(), static_cast<uint64_t>(kPosters * kEach));
}

TEST(Loop, StopFromAnotherThreadEndsRunAfterTheTasksPostedBefore) {
  auto l = newLoop();
  std::promise<void> started;
  int ran = 0;
  std::thread runner([&] {
    l->post([&] { started.set_value(); });
    l->run();
  });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  l->post([&] { ++ran; });
  l->stop();
  runner.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(l->runOnce(0ms)) << "a stopped loop stays stopped";
}

TEST(LoopPool, LoopsRunOnThreadsOfTheirOwnAndTakeConnectionsInTurn) {
  EXPECT_GE(loop::defaultLoopCount(), 1u);
  EXPECT_LE(loop::defaultLoopCount(), loop::kMaxLoops);
  auto made = loop::LoopPool::create(100);
  ASSERT_TRUE(made.ok());
  auto& pool = *made.value();
  EXPECT_EQ(pool.size(), loop::kMaxLoops) << "never more than a handful";
  std::vector<loop::Loop*> picked;
  for (size_t i = 0; i < 2 * pool.size(); ++i)
    picked.push_back(&pool.pick());
  for (size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(picked[i], picked[i + pool.size()]);
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(picked[i], picked[j]);
  }
  std::vector<std::promise<std::thread::id>> ids(pool.size());
  for (size_t i = 0; i < pool.size(); ++i)
    pool.at(i).post([&, i] { ids[i].set_value(std::this_thread::get_id()); });
  std::vector<std::thread::id> seen;
  for (auto& p : ids) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    seen.push_back(f.get());
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], std::this_thread::get_id());
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(seen[i], seen[j]);
  }
  // Destroying the pool stops and joins every loop thread (the test would hang otherwise).
}

} // namespace
