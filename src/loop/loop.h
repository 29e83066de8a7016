// Loop: one event loop around epoll_wait, owned by the one thread that runs it. It owns its
// epoll and wake-up descriptors, the file events, timers and before-sleep hooks registered
// with it, and the queue of work other threads post to it. May call base and POSIX only; it
// knows nothing of HTTP, WebSocket or Ion. LoopPool (loop/pool.h) runs a few of them.
//
// Contract:
// - Thread ownership. run()/runOnce() are called by one thread, the loop's thread. addFile,
//   setEvents, removeFile, addTimer, cancelTimer and addBeforeSleep are called on that thread
//   only (from its callbacks, or before the loop first runs); nothing here takes a lock for
//   them. post(), stop() and wakeCount() may be called from any thread.
// - What runs where: every callback (file events, timers, posted tasks, hooks) runs on the
//   loop's thread, one at a time, never while a lock is held. A callback must not block: a
//   connection whose socket would block waits for its next event instead.
// - One turn (runOnce): wait in epoll_wait until a descriptor is ready, the earliest timer is
//   due, work was posted or maxWait ran out; then run the ready file events, then the timers
//   that were due when the turn looked, in deadline order, then the posted tasks in the order
//   they were posted, then every before-sleep hook once, in the order added. Batched work
//   (flushing replies gathered during the turn) belongs in a hook: once per turn, not once per
//   event.
// - Closing a connection: its owner calls removeFile(fd), cancels its timers, then closes the
//   fd itself (the loop never closes a descriptor it was given). After removeFile no event of
//   that registration is delivered, even one that the same epoll_wait already returned, and a
//   new registration of the same fd number gets only its own events.
// - Destroying a loop (not while it runs) destroys its callbacks and unrun tasks without
//   running them and closes only its own two descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "base/error.h"
#include "base/mutex.h"

namespace loop {

using Clock = std::chrono::steady_clock;

// Readiness, as interest (addFile, setEvents) and as what a callback is told. kError is only
// ever told, never asked for: an error or hang-up on the descriptor (EPOLLERR, EPOLLHUP).
// Interest is level-triggered: a descriptor that stays readable is reported every turn until
// it is read dry or its interest changes, so a callback may read a bounded amount and leave
// the rest for the next turn, after the other connections had theirs.
enum Events : uint32_t {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  kError = 1u << 2,
};

using FileCallback = std::function<void(uint32_t events)>;
using Task = std::function<void()>;
// 0 is never a timer's id: it may stand for "no timer".
using TimerId = uint64_t;

class Loop {
public:
  // Makes the epoll instance and the wake-up eventfd; fails with the system's text
  // ("epoll_create1 : too many open files").
  static base::Result<std::unique_ptr<Loop>> create();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Loop thread only. Watches fd for events (kReadable and/or kWritable; 0 watches for errors
  // alone) and calls cb on the loop's thread with what is ready (a subset of the interest,
  // plus kError). Fails with the system's text when epoll refuses the fd (already added, not
  // pollable: "epoll_ctl : operation not permitted").
  base::Status addFile(int fd, uint32_t events, FileCallback cb);
  // Loop thread only. Replaces the interest of an added fd (for example kReadable|kWritable
  // while a write waits for room, back to kReadable once it is done). Fails like addFile, or
  // when fd was not added.
  base::Status setEvents(int fd, uint32_t events);
  // Loop thread only. Stops watching fd; no later or already fetched event of it is delivered.
  // The callback is destroyed at the end of the current phase, so a callback may remove its
  // own fd. Does nothing when fd is not added. Does not close fd.
  void removeFile(int fd);

  // Loop thread only. Runs cb once on the loop's thread in the first turn that starts at or
  // after deadline. Timers run in deadline order, equal deadlines in the order added; a timer
  // added by a callback runs in a later turn, never in the turn that added it.
  TimerId addTimer(Clock::time_point deadline, Task cb);
  // Loop thread only. True when the timer was pending and will now never run; false when it
  // has run, is running or was cancelled already.
  bool cancelTimer(TimerId id);

  // Loop thread only. Adds a hook run once at the end of every turn, after the posted tasks.
  void addBeforeSleep(Task hook);

  // Any thread. Queues task to run on the loop's thread in a later turn (in the current one
  // when called from a callback before the posted tasks ran). Tasks run in the order posted.
  // Only the post that finds the queue empty writes to the eventfd: a batch of posts between
  // two turns wakes the loop once. Tasks posted after the loop stopped are destroyed unrun
  // with it.
  void post(Task task);

  // Any thread. The loop finishes the tasks posted before this call, then run() returns at
  // the end of that turn. Posted as a task itself, so it never overtakes earlier posts.
  void stop();

  // Runs turns until stop() took effect; on the loop's thread only.
  void run();
  // One turn as described above; never waits longer than maxWait (negative: no bound but the
  // timers). Returns false once stop() has taken effect.
  bool runOnce(std::chrono::milliseconds maxWait = std::chrono::milliseconds(-1));

  // How many times post() woke the loop (wrote to its eventfd). For tests and benchmarks.
  uint64_t wakeCount() const { return wakes_.load(std::memory_order_relaxed); }
  // True on the thread that is running (or last ran) the loop.
  bool inLoopThread() const;
  // The descriptors watched now; for tests and for choosing the least busy loop.
  size_t fileCount() const { return fileCount_.load(std::memory_order_relaxed); }

private:
  Loop(int epollFd, int wakeFd);

  struct FileEntry {
    uint32_t serial; // tells this registration from an earlier one of the same fd number
    uint32_t events;
    FileCallback cb;
  };
  struct TimerKey {
    Clock::time_point deadline;
    TimerId id;
    bool operator>(const TimerKey& o) const {
      return deadline != o.deadline ? deadline > o.deadline : id > o.id;
    }
  };

  int timeoutMs(std::chrono::milliseconds maxWait);
  void dispatchFiles(int n);
  void runTimers();
  void runPosted();
  void compactTimers();

  const int epollFd_;
  const int wakeFd_;
  std::unordered_map<int, std::unique_ptr<FileEntry>> files_;
  std::vector<std::unique_ptr<FileEntry>> retired_;
  uint32_t nextSerial_ = 1;
  std::atomic<size_t> fileCount_{0};

  // A min-heap of deadlines; a cancelled timer leaves its key behind (skipped when it comes
  // up, and swept out when such keys outnumber the live ones).
  std::priority_queue<TimerKey, std::vector<TimerKey>, std::greater<TimerKey>> timerHeap_;
  std::unordered_map<TimerId, Task> timers_;
  TimerId nextTimer_ = 1;
  std::vector<TimerId> due_; // the timers of the turn in progress

  std::vector<Task> hooks_;

  base::Mutex postMu_;
  std::vector<Task> posted_ GUARDED_BY(postMu_);
  std::vector<Task> running_; // the batch being run; only the loop's thread touches it
  std::atomic<uint64_t> wakes_{0};

  bool stopped_ = false;
  std::atomic<std::thread::id> threadId_{};

  std::vector<epoll_event> ready_; // what one epoll_wait returns
};

} // namespace loop
