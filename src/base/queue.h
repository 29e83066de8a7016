// Queue<T>: the only link between threads. A fixed capacity N; N = 0 is a rendezvous.
//
// Guarantees:
// - put(x) waits until there is room and appends x. For N = 0 it returns only once a taker has
//   taken x (the putter knows its item was received): at once when a taker waits for it in
//   selectReady, which then has it. Waiting putters are served in no promised order: a putter
//   that finds the selecting taker waiting hands its item over ahead of any queued earlier
//   whose wake-up the taker has not yet acted on, and putters waiting for room (N > 0) are all
//   woken when room appears and race for it.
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
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

// Tells the processor that this thread is polling, so a sibling hardware thread gets the core
// and the poll draws less power.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits briefly by polling before sleeping. A hand-off between two busy threads (the sensor
// loop and the hub meet once per message) then costs no sleep and wake-up of either side:
// those cost far more than the work per message. Returns true as soon as done() holds, false
// after kSpinFor without it. Idle threads spin once per item, so the cost stays small.
template <class Done> bool spinUntil(Done done) {
  // With one processor the other side cannot run while we poll: sleep at once instead.
  static const bool worthIt = std::thread::hardware_concurrency() != 1;
  if (!worthIt)
    return done();
  constexpr auto kSpinFor = std::chrono::microseconds(50);
  auto deadline = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done())
        return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    // A thread woken onto this processor (a client's writer, whatever feeds the device) runs
    // now rather than after the poll.
    std::this_thread::yield();
  }
}

class Selectable;

// What one taker waits on when it selects over several queues: a generation that each queue
// bumps whenever it gains an item or closes, and a hand-off word through which a rendezvous
// putter can give its item straight to the taker while the taker waits with nothing to do.
//
// The hand-off: the waiting taker publishes kWaiting; a putter claims it by compare-and-swap
// (so exactly one putter wins), moves its item into its queue's landing place and marks it
// delivered. The putter may then go on at once: the item is in the taker's hands, exactly as
// if the taker had been there to take it. When the taker is busy, putters queue and wait.
//
// Memory order. Each atomic operation below says which operation of another thread it pairs
// with and what it publishes; its order is the weakest that argument allows. Three patterns:
// - release/acquire where a write publishes data: the item in a landing place (deliver, then
//   the taker's acquire loads), the taker being done with the landing places (the kWaiting
//   store, then claim), a queue's new state (notify's increment, then generation()).
// - seq_cst where a thread writes one word and then reads another while the other thread does
//   the reverse (a sleeper raises waiters_ and then checks handoff_/generation_ under mu_; a
//   waker writes handoff_/generation_ and then reads waiters_). Release/acquire would let both
//   reads miss both writes, and the sleeper would sleep through its wake-up. Every write and
//   read in such a pair is seq_cst, which orders a write before a later read; each write is a
//   read-modify-write (see deliver()).
// - relaxed where the word publishes nothing: what the reader then uses it reads under a
//   mutex, or through another pair named at the operation.
class Selector {
public:
  // Without a sleeping waiter this is one atomic increment.
  // Pairs with generation() (acquire) in selectReady: as a release it publishes what the queue
  // did before wake() (the item queued, its ready mirror set), so a taker whose generation()
  // sees this increment sees that state when it scans the queues. Also the write half, with
  // wakeSleeper's read of waiters_, of the pair against awaitDelivery's waiters_ increment and
  // its check of generation_ under mu_: hence seq_cst.
  void notify() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    wakeSleeper();
  }
  // Acquire: pairs with notify()'s increment; selectReady's reads of the ready mirrors come
  // after it, so they see every mirror set before the increment that this load sees.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Putter's side. True when the taker was waiting and is now reserved for `from`'s item; the
  // caller must then land the item and call deliver(from), doing nothing that can wait between.
  // Success is an acquire: it pairs with awaitDelivery's store of kWaiting (a release), which
  // publishes that the taker has moved every item it was handed before out of its landing
  // place; the putter's write to landed_ then cannot race with that read. Failure is relaxed:
  // a putter that finds the taker busy reads nothing through the word and queues under the
  // queue's mutex.
  bool claim(const Selectable* from) {
    uintptr_t expected = kWaiting;
    return handoff_.compare_exchange_strong(expected, tagged(from, kClaimed),
                                            std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Publishes the item the caller put in its landing place: a release that pairs with the
  // taker's acquire reads of handoff_ in awaitDelivery (the failed compare-and-swap and the
  // polling load). Also the write half, with wakeSleeper's read of waiters_, of the pair
  // against awaitDelivery's waiters_ increment and its check of handoff_ under mu_: hence
  // seq_cst. An exchange, not a store, though no one reads the old value: qemu-user on an
  // x86-64 host runs an ARM store-release followed by a load-acquire without the ordering ARM
  // gives the pair (a store-buffering test under qemu-aarch64 7.2 sees both loads miss both
  // stores), so the taker could sleep through this delivery there; a read-modify-write runs
  // as a locked host instruction, which orders it. On ARM hardware the two are equally right.
  void deliver(const Selectable* from) {
    handoff_.exchange(tagged(from, kDelivered), std::memory_order_seq_cst);
    wakeSleeper();
  }

  // Taker's side, called with nothing ready in its queues since it read `seen`: waits until a
  // putter delivers an item straight to it (returns that item's queue, whose landing place
  // holds it) or until the generation moves past seen (returns nullptr: look again).
  const Selectable* awaitDelivery(uint64_t seen) {
    // A release that pairs with claim()'s acquire: the taker has moved the items it was handed
    // before out of their landing places (tryTake), and a putter that claims may now write
    // there. No later read of this thread needs ordering after it: a putter that misses
    // kWaiting queues its item and bumps the generation, which the check below sees because
    // `seen` was read before the scan that found nothing.
    handoff_.store(kWaiting, std::memory_order_release);
    // The read halves, under mu_, of the pairs against deliver() and notify() (see there):
    // seq_cst. Polling uses the same check.
    auto moved = [&] {
      return handoff_.load(std::memory_order_seq_cst) != kWaiting ||
             generation_.load(std::memory_order_seq_cst) != seen;
    };
    if (!spinUntil(moved)) {
      // The write half of those pairs, read by wakeSleeper: seq_cst.
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      {
        MutexLock lock(mu_);
        lock.wait(cv_, moved);
      }
      // Publishes nothing: a waker that still reads the old count only takes mu_ and wakes
      // nobody, and the next wait's seq_cst increment follows this one in waiters_'s order.
      waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    // On success (no putter claimed) nothing passes through the word: selectReady reads the
    // generation again before it scans. On failure a putter claimed and may have delivered
    // already, and the caller then reads the landing place: an acquire that pairs with
    // deliver(). The success order is acquire too only because GCC 12 rejects a failure order
    // stronger than the success order.
    uintptr_t state = kWaiting;
    if (handoff_.compare_exchange_strong(state, kBusy, std::memory_order_acquire))
      return nullptr; // only the generation moved, and no putter can claim us any more
    // A putter claimed us: its delivery follows within a few instructions, unless it was
    // preempted in between, so give way now and then.
    for (int spins = 1; (state & kTagMask) != kDelivered; ++spins) {
      if (spins % 1024 == 0)
        std::this_thread::yield();
      else
        cpuRelax();
      // Pairs with deliver()'s store: the item in the landing place is visible once this
      // load sees kDelivered.
      state = handoff_.load(std::memory_order_acquire);
    }
    // Publishes nothing: a putter that reads kBusy fails its claim and queues under its
    // queue's mutex. The next kWaiting store follows in this thread.
    handoff_.store(kBusy, std::memory_order_relaxed);
    return reinterpret_cast<const Selectable*>(state & ~kTagMask);
  }

private:
  // The hand-off word: kBusy, kWaiting, or a queue's address tagged kClaimed or kDelivered.
  static constexpr uintptr_t kBusy = 0, kWaiting = 1, kClaimed = 2, kDelivered = 3, kTagMask = 3;
  static uintptr_t tagged(const Selectable* from, uintptr_t tag) {
    return reinterpret_cast<uintptr_t>(from) | tag;
  }
  // The read half of the pairs that deliver() and notify() write: seq_cst. A waker that reads 0
  // here knows that a taker about to sleep will see its write when it checks under mu_; one
  // that reads more takes mu_, so the taker is either before its check or asleep in the wait.
  void wakeSleeper() {
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
      { MutexLock lock(mu_); }
      cv_.notify_all();
    }
  }

  // Together on one cache line: a hand-off touches nothing else of the selector.
  alignas(64) std::atomic<uintptr_t> handoff_{kBusy};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> waiters_{0};
  Mutex mu_;
  std::condition_variable cv_;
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
    // A rendezvous whose taker is waiting in selectReady: hand the item straight over.
    if (capacity_ == 0 && selector_ && selector_->claim(this)) {
      landed_.emplace(std::move(item));
      selector_->deliver(this);
      return;
    }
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
        // Relaxed: wake() below publishes the item (see readyMirror_).
        readyMirror_.store(true, std::memory_order_relaxed);
      } else {
        uint64_t ticket = putCount_++;
        items_.push_back(std::move(item));
        // Relaxed: wake() below publishes the item (see readyMirror_).
        readyMirror_.store(true, std::memory_order_relaxed);
        if (takersWaiting_ > 0)
          takerCv_.notify_one();
        wake();
        // The item passes only when a taker has it: FIFO order makes the take count say so.
        // A taker that is about to take (the usual case) is awaited by polling first. The
        // load is relaxed (see taken_): mu_, taken again below, orders the take before the
        // return.
        lock.unlock();
        bool taken = spinUntil([&] { return taken_.load(std::memory_order_relaxed) > ticket; });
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
      // Relaxed: wake() below publishes the item (see readyMirror_).
      readyMirror_.store(true, std::memory_order_relaxed);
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

  // Never waits: an item handed straight over (see Selector) or queued, otherwise
  // std::nullopt (closed or empty). The selecting taker takes with this.
  std::optional<T> tryTake() {
    std::optional<T> out;
    if (landed_) {
      out.swap(landed_);
      return out;
    }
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
      // Relaxed: wake() below publishes the close (see readyMirror_).
      readyMirror_.store(true, std::memory_order_relaxed);
    }
    takerCv_.notify_all();
    roomCv_.notify_all();
    wake();
  }

  // Reads a mirror of the queue's state, so the selecting taker polls without taking the lock.
  // Relaxed: see readyMirror_.
  bool ready() override { return readyMirror_.load(std::memory_order_relaxed); }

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
    // Both relaxed: mu_ publishes what they say (see readyMirror_ and taken_).
    readyMirror_.store(!items_.empty() || closed_, std::memory_order_relaxed);
    ++takeCount_;
    taken_.store(takeCount_, std::memory_order_relaxed);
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
  // takeCount_, readable without the lock by polling putters. Written only under mu_, and
  // relaxed: it publishes nothing. The putter that reads it takes mu_ before put() returns,
  // and having read a value written inside one of the taker's critical sections, its own
  // critical section comes after that one: the take happens before the return through mu_.
  std::atomic<uint64_t> taken_{0};
  // !items_.empty() || closed_, written only under mu_, read by the selecting taker. Relaxed:
  // it publishes nothing. A taker that reads true takes mu_ in tryTake after a critical
  // section that wrote true, so it sees the item there (as for taken_). A taker whose read
  // misses a true is covered by the generation: the putter bumps it (a release) after
  // writing the mirror, and selectReady reads it (an acquire) before the mirrors, so that
  // taker's generation is older and it waits for the bump instead of sleeping through it.
  std::atomic<bool> readyMirror_{false};
  // An item handed straight to the selecting taker: written by the putter that claimed the
  // selector, read by the taker after the delivery; the selector's hand-off orders the two.
  std::optional<T> landed_;
  uint32_t takersWaiting_ GUARDED_BY(mu_) = 0;
  uint32_t puttersWaiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Waits until at least one of queues is ready and returns the index of one ready queue,
// chosen uniformly at random among those ready when it looked; the caller then takes from it
// with tryTake(). All queues must share selector, and every queue made with selector must be
// among them: a putter may hand its item straight over while this waits. The caller is the
// queues' only taker, so the chosen queue is still ready when the caller takes from it. The
// queues are a fixed array, so the list of ready ones is sized at compile time.
template <size_t N>
size_t selectReady(Selector& selector, Selectable* const (&queues)[N], std::mt19937_64& rng) {
  static_assert(N > 0, "selectReady needs at least one queue");
  size_t readyIdx[N];
  for (;;) {
    uint64_t seen = selector.generation();
    size_t n = 0;
    for (size_t i = 0; i < N; ++i)
      if (queues[i]->ready())
        readyIdx[n++] = i;
    if (n == 1)
      return readyIdx[0];
    if (n > 1)
      return readyIdx[std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
    if (const Selectable* from = selector.awaitDelivery(seen)) {
      for (size_t i = 0; i < N; ++i)
        if (queues[i] == from)
          return i;
      assert(!"an item was handed over by a queue the caller does not select on");
    }
  }
}

} // namespace base
