// LoopPool: a small fixed set of Loops, each run by a thread of its own, and the choice of a
// loop for a new connection. Owns the loops and their threads. May call loop and base only.
// Each connection is placed on one loop when it is accepted and stays there for life, so its
// state is touched by that loop's thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "loop/loop.h"

namespace loop {

// The most loop threads a pool runs. A loop thread serves thousands of connections; more
// threads than cores only adds switches, and the boards have at most a handful of cores.
inline constexpr size_t kMaxLoops = 4;

// One loop per processor, at least 1 and at most kMaxLoops.
size_t defaultLoopCount();

class LoopPool {
public:
  // Makes count loops (clamped to 1..kMaxLoops) and starts a thread running each. Fails with
  // the system's text when a loop cannot be made or a thread cannot be started; nothing is
  // left running then.
  static base::Result<std::unique_ptr<LoopPool>> create(size_t count);
  // Stops every loop (each finishes the tasks posted before) and joins its thread.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i]; }

  // Any thread. The loop for a new connection, the loops taking turns. A count of watched
  // descriptors would lag behind a burst of accepts (the new ones are registered later, on
  // the loop's thread) and send the whole burst to one loop; turns spread it evenly.
  Loop& pick();

private:
  LoopPool() = default;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

} // namespace loop
