// Queue<T>: the only link between threads. A fixed capacity N; N = 0 is a rendezvous.
//
// Guarantees:
// - put(x) waits until there is room and appends x. For N = 0 it returns only once a taker has
//   taken x (the putter knows its item was received). Putters are served in arrival order.
// - offer(x) never waits: it appends x when fewer than N items are queued and returns true,
//   otherwise returns false and drops nothing from the queue. For N = 0 it always fails.
// - take() waits for an item and returns it in FIFO order. After close(), a taker first gets
//   every item still queued, then std::nullopt at once, every time.
// - close() happens at most once, by the queue's single closer; it wakes every waiting taker.
//   Putting after close() is a programming error (asserted in debug builds, dropped otherwise).
// - selectReady() waits on several queues that share one Selector and returns the index of one
//   that has an item (or is closed), chosen uniformly at random among the ready ones.
// - takeSome()/takeAvailable() move several queued items out under one lock, in FIFO order.
// No lock is held while a caller's code runs; items are moved, never copied. A condition
// variable is notified only when a thread waits on it, so an offer to a taker that is busy
// elsewhere costs no wake-up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/mutex.h"

namespace base {

// Waits briefly by polling before sleeping. A hand-off between two busy threads (the sensor
// loop and the hub meet once per message) then costs no sleep and wake-up of either side:
// those cost far more than the work per message. Returns true as soon as done() holds, false
// after kSpinFor without it. Idle threads spin once per item, so the cost stays small.
template <class Done> bool spinUntil(Done done) {
  constexpr auto kSpinFor = std::chrono::microseconds(50);
  auto deadline = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done())
        return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
  }
}

// A wake-up shared by the queues that one taker waits on together. Each queue bumps the
// generation whenever it gains an item or closes; the selecting taker waits for a change.
class Selector {
public:
  // Without a sleeping waiter this is one atomic increment: a waiter first announces itself
  // in waiters_, then checks the generation under the mutex, so (both sides being sequentially
  // consistent) either it sees the new generation or this sees it and wakes it.
  void notify() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
      { MutexLock lock(mu_); }
      cv_.notify_all();
    }
  }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void waitPast(uint64_t seen) {
    if (spinUntil([&] { return generation() != seen; }))
      return;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
      MutexLock lock(mu_);
      lock.wait(cv_, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

private:
  Mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> waiters_{0};
};

// What selectReady needs of a queue, whatever its item type.
class Selectable {
public:
  virtual ~Selectable() = default;
  // True when take() would return at once (an item is queued, or the queue is closed).
  virtual bool ready() = 0;
};

template <class T> class Queue final : public Selectable {
public:
  explicit Queue(size_t capacity, std::shared_ptr<Selector> selector = nullptr)
      : capacity_(capacity), selector_(std::move(selector)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void put(T item) {
    bool notify = false;
    {
      MutexLock lock(mu_);
      assert(!closed_);
      if (closed_)
        return;
      if (capacity_ > 0) {
        waitCounted(lock, roomCv_, puttersWaiting_,
                    [&]() REQUIRES(mu_) { return items_.size() < capacity_ || closed_; });
        if (closed_)
          return;
        items_.push_back(std::move(item));
        readyMirror_.store(true, std::memory_order_release);
      } else {
        uint64_t ticket = putCount_++;
        items_.push_back(std::move(item));
        readyMirror_.store(true, std::memory_order_release);
        if (takersWaiting_ > 0)
          takerCv_.notify_one();
        wake();
        // The item passes only when a taker has it: FIFO order makes the take count say so.
        // A taker that is about to take (the usual case) is awaited by polling first.
        lock.unlock();
        bool taken = spinUntil([&] { return taken_.load(std::memory_order_acquire) > ticket; });
        lock.lock();
        if (!taken)
          waitCounted(lock, roomCv_, puttersWaiting_,
                      [&]() REQUIRES(mu_) { return takeCount_ > ticket; });
        return;
      }
      notify = takersWaiting_ > 0;
    }
    if (notify)
      takerCv_.notify_one();
    wake();
  }

  bool offer(T item) {
    bool notify = false;
    {
      MutexLock lock(mu_);
      assert(!closed_);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
      readyMirror_.store(true, std::memory_order_release);
      notify = takersWaiting_ > 0;
    }
    if (notify)
      takerCv_.notify_one();
    wake();
    return true;
  }

  std::optional<T> take() {
    std::optional<T> out;
    bool notify = false;
    {
      MutexLock lock(mu_);
      waitCounted(lock, takerCv_, takersWaiting_,
                  [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
      if (items_.empty())
        return std::nullopt;
      out.emplace(popLocked());
      notify = puttersWaiting_ > 0;
    }
    if (notify)
      roomCv_.notify_all();
    return out;
  }

  // Never waits: an item if one is queued, otherwise std::nullopt (closed or empty).
  std::optional<T> tryTake() {
    std::optional<T> out;
    bool notify = false;
    {
      MutexLock lock(mu_);
      if (items_.empty())
        return std::nullopt;
      out.emplace(popLocked());
      notify = puttersWaiting_ > 0;
    }
    if (notify)
      roomCv_.notify_all();
    return out;
  }

  // Waits until an item is queued or the queue is closed, then appends up to max queued items
  // to out in FIFO order and returns how many. 0 means closed and empty (or max == 0, which
  // returns at once); after close() the items still queued come first, as with take().
  size_t takeSome(std::vector<T>& out, size_t max) {
    if (max == 0)
      return 0;
    size_t n;
    bool notify = false;
    {
      MutexLock lock(mu_);
      waitCounted(lock, takerCv_, takersWaiting_,
                  [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
      n = moveOutLocked(out, max);
      notify = n > 0 && puttersWaiting_ > 0;
    }
    if (notify)
      roomCv_.notify_all();
    return n;
  }

  // Never waits: appends up to max queued items to out in FIFO order and returns how many;
  // 0 when the queue is empty (closed or not).
  size_t takeAvailable(std::vector<T>& out, size_t max) {
    size_t n;
    bool notify = false;
    {
      MutexLock lock(mu_);
      n = moveOutLocked(out, max);
      notify = n > 0 && puttersWaiting_ > 0;
    }
    if (notify)
      roomCv_.notify_all();
    return n;
  }

  void close() {
    {
      MutexLock lock(mu_);
      assert(!closed_);
      closed_ = true;
      readyMirror_.store(true, std::memory_order_release);
    }
    takerCv_.notify_all();
    roomCv_.notify_all();
    wake();
  }

  // Reads a mirror of the queue's state, so the selecting taker polls without taking the lock.
  bool ready() override { return readyMirror_.load(std::memory_order_acquire); }

  bool closed() {
    MutexLock lock(mu_);
    return closed_;
  }

  size_t size() {
    MutexLock lock(mu_);
    return items_.size();
  }

  size_t capacity() const { return capacity_; }

private:
  // Waits on cv until pred holds, counted in waiters meanwhile so that the other side knows
  // whether a notify can find anybody.
  template <class Pred>
  void waitCounted(MutexLock& lock, std::condition_variable& cv, uint32_t& waiters, Pred pred)
      REQUIRES(mu_) {
    if (pred())
      return;
    ++waiters;
    lock.wait(cv, pred);
    --waiters;
  }
  size_t moveOutLocked(std::vector<T>& out, size_t max) REQUIRES(mu_) {
    size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i)
      out.push_back(popLocked());
    return n;
  }
  T popLocked() REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    readyMirror_.store(!items_.empty() || closed_, std::memory_order_release);
    ++takeCount_;
    taken_.store(takeCount_, std::memory_order_release);
    return item;
  }
  void wake() {
    if (selector_)
      selector_->notify();
  }

  const size_t capacity_;
  const std::shared_ptr<Selector> selector_;
  Mutex mu_;
  std::condition_variable takerCv_;
  std::condition_variable roomCv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  uint64_t putCount_ GUARDED_BY(mu_) = 0;
  uint64_t takeCount_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> taken_{0};       // takeCount_, readable without the lock by polling putters
  std::atomic<bool> readyMirror_{false}; // !items_.empty() || closed_, kept under mu_
  uint32_t takersWaiting_ GUARDED_BY(mu_) = 0;
  uint32_t puttersWaiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Waits until at least one of queues is ready and returns the index of one ready queue,
// chosen uniformly at random among those ready when it looked. All queues must share
// selector. The caller is expected to be the queues' only taker, so the chosen queue is still
// ready when the caller takes from it.
inline size_t selectReady(Selector& selector, std::span<Selectable* const> queues,
                          std::mt19937_64& rng) {
  size_t readyIdx[8];
  assert(queues.size() <= 8);
  for (;;) {
    uint64_t seen = selector.generation();
    size_t n = 0;
    for (size_t i = 0; i < queues.size(); ++i)
      if (queues[i]->ready())
        readyIdx[n++] = i;
    if (n == 1)
      return readyIdx[0];
    if (n > 1)
      return readyIdx[std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
    selector.waitPast(seen);
  }
}

} // namespace base
