/*
 * Creates the loops one at a time, starting a thread to run each; on a failure it returns early,
 * and the destructor stops and joins the loops already started. pick spreads connections with a
 * shared counter taken modulo the loop count.
 */
#include "loop/pool.h"

#include <algorithm>
#include <system_error>

#include "base/syserror.h"

namespace loop {

size_t defaultLoopCount() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMaxLoops);
}

base::Result<std::unique_ptr<LoopPool>> LoopPool::create(size_t count) {
  count = std::clamp<size_t>(count, 1, kMaxLoops);
  std::unique_ptr<LoopPool> pool(new LoopPool());
  for (size_t i = 0; i < count; ++i) {
    auto made = Loop::create();
    if (!made)
      return made.error(); // the destructor stops the threads already started
    pool->loops_.push_back(std::move(made).value());
    Loop* l = pool->loops_.back().get();
    try {
      pool->threads_.emplace_back([l] { l->run(); });
    } catch (const std::system_error& e) {
      // Drops the loop whose thread failed to start, so every loop left has a thread to join.
      pool->loops_.pop_back();
      return base::Error{base::sysErrorText("pthread_create", "", e.code().value())};
    }
  }
  return pool;
}

LoopPool::~LoopPool() {
  for (auto& l : loops_)
    l->stop();
  for (auto& t : threads_)
    t.join();
}

Loop& LoopPool::pick() {
  // With 4 loops, counter values 0 to 7 give loops 0, 1, 2, 3, 0, 1, 2, 3.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

} // namespace loop
