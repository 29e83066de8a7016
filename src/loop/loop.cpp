#include "loop/loop.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/syserror.h"

namespace loop {

namespace {

// The eventfd's registration carries this tag instead of an fd and serial.
constexpr uint64_t kWakeTag = UINT64_MAX;
// Events one epoll_wait may return; more stay ready for the next turn.
constexpr int kMaxEvents = 256;

uint32_t toEpoll(uint32_t events) {
  uint32_t out = 0;
  if (events & kReadable)
    out |= EPOLLIN;
  if (events & kWritable)
    out |= EPOLLOUT;
  return out;
}

uint32_t fromEpoll(uint32_t events) {
  uint32_t out = 0;
  if (events & EPOLLIN)
    out |= kReadable;
  if (events & EPOLLOUT)
    out |= kWritable;
  if (events & (EPOLLERR | EPOLLHUP))
    out |= kError;
  return out;
}

uint64_t tag(int fd, uint32_t serial) {
  return (uint64_t{serial} << 32) | static_cast<uint32_t>(fd);
}

} // namespace

base::Result<std::unique_ptr<Loop>> Loop::create() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0)
    return base::Error{base::sysErrorText("epoll_create1", "", errno)};
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(ep);
    return base::Error{base::sysErrorText("eventfd", "", err)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) < 0) {
    int err = errno;
    close(wake);
    close(ep);
    return base::Error{base::sysErrorText("epoll_ctl", "", err)};
  }
  return std::unique_ptr<Loop>(new Loop(ep, wake));
}

Loop::Loop(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd), ready_(kMaxEvents) {}

Loop::~Loop() {
  close(wakeFd_);
  close(epollFd_);
}

base::Status Loop::addFile(int fd, uint32_t events, FileCallback cb) {
  if (files_.count(fd))
    return base::Error{base::sysErrorText("epoll_ctl", "", EEXIST)};
  uint32_t serial = nextSerial_++;
  if (nextSerial_ == 0)
    nextSerial_ = 1;
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = tag(fd, serial);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0)
    return base::Error{base::sysErrorText("epoll_ctl", "", errno)};
  files_.emplace(fd, std::make_unique<FileEntry>(FileEntry{serial, events, std::move(cb)}));
  fileCount_.store(files_.size(), std::memory_order_relaxed);
  return {};
}

base::Status Loop::setEvents(int fd, uint32_t events) {
  auto it = files_.find(fd);
  if (it == files_.end())
    return base::Error{base::sysErrorText("epoll_ctl", "", ENOENT)};
  FileEntry& entry = *it->second;
  if (entry.events == events)
    return {};
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = tag(fd, entry.serial);
  if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) < 0)
    return base::Error{base::sysErrorText("epoll_ctl", "", errno)};
  entry.events = events;
  return {};
}

void Loop::removeFile(int fd) {
  auto it = files_.find(fd);
  if (it == files_.end())
    return;
  // A descriptor that was closed already has left the epoll set by itself; the failure then
  // changes nothing.
  (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  // The callback may be the one running now: it is destroyed once the phase is over.
  retired_.push_back(std::move(it->second));
  files_.erase(it);
  fileCount_.store(files_.size(), std::memory_order_relaxed);
}

TimerId Loop::addTimer(Clock::time_point deadline, Task cb) {
  TimerId id = nextTimer_++;
  timers_.emplace(id, std::move(cb));
  timerHeap_.push(TimerKey{deadline, id});
  return id;
}

bool Loop::cancelTimer(TimerId id) {
  if (timers_.erase(id) == 0)
    return false;
  compactTimers();
  return true;
}

void Loop::compactTimers() {
  // Cancelled keys stay in the heap until their deadline; a connection that re-arms a long
  // timer often would otherwise let them pile up.
  if (timerHeap_.size() < 64 || timerHeap_.size() < 2 * timers_.size())
    return;
  std::vector<TimerKey> live;
  live.reserve(timers_.size());
  while (!timerHeap_.empty()) {
    if (timers_.count(timerHeap_.top().id))
      live.push_back(timerHeap_.top());
    timerHeap_.pop();
  }
  timerHeap_ = decltype(timerHeap_)(std::greater<TimerKey>(), std::move(live));
}

void Loop::addBeforeSleep(Task hook) {
  hooks_.push_back(std::move(hook));
}

void Loop::post(Task task) {
  bool first;
  {
    base::MutexLock lock(postMu_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // Only the post that found the queue empty wakes the loop: the ones after it ride along in
  // the same batch, since the loop takes the whole queue at once.
  if (first) {
    uint64_t one = 1;
    wakes_.fetch_add(1, std::memory_order_relaxed);
    // Fails only when the counter is about to overflow, which means the loop is already woken.
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void Loop::stop() {
  post([this] { stopped_ = true; });
}

void Loop::run() {
  while (runOnce()) {
  }
}

bool Loop::inLoopThread() const {
  return threadId_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int Loop::timeoutMs(std::chrono::milliseconds maxWait) {
  using std::chrono::milliseconds;
  // Cancelled keys at the top would make the loop wake up for nothing.
  while (!timerHeap_.empty() && !timers_.count(timerHeap_.top().id))
    timerHeap_.pop();
  int64_t wait = maxWait.count() < 0 ? -1 : maxWait.count();
  if (!timerHeap_.empty()) {
    auto left = timerHeap_.top().deadline - Clock::now();
    // Rounded up: waking a millisecond early would only spin once more.
    int64_t ms =
        left <= Clock::duration::zero() ? 0 : std::chrono::ceil<milliseconds>(left).count();
    if (wait < 0 || ms < wait)
      wait = ms;
  }
  return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

bool Loop::runOnce(std::chrono::milliseconds maxWait) {
  threadId_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (stopped_)
    return false;
  int n = epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), timeoutMs(maxWait));
  if (n < 0)
    n = 0; // EINTR: a signal; the turn goes on with what is due
  dispatchFiles(n);
  runTimers();
  runPosted();
  for (size_t i = 0; i < hooks_.size(); ++i)
    hooks_[i]();
  retired_.clear();
  return !stopped_;
}

void Loop::dispatchFiles(int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t t = ready_[i].data.u64;
    if (t == kWakeTag) {
      // Cleared before the posted tasks are taken (later in this turn): a post that lands
      // after this read either is taken with them or writes the eventfd again.
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
      continue;
    }
    int fd = static_cast<int>(static_cast<uint32_t>(t));
    auto it = files_.find(fd);
    if (it == files_.end() || it->second->serial != static_cast<uint32_t>(t >> 32))
      continue; // removed by an earlier callback of this turn
    FileEntry* entry = it->second.get();
    uint32_t events = fromEpoll(ready_[i].events) & (entry->events | kError);
    if (events)
      entry->cb(events);
  }
  retired_.clear();
}

void Loop::runTimers() {
  if (timerHeap_.empty())
    return;
  // Only what was due when the phase began, taken out first: a timer that a callback adds,
  // even with a past deadline, waits for the next turn instead of running in this one.
  auto now = Clock::now();
  due_.clear();
  while (!timerHeap_.empty() && timerHeap_.top().deadline <= now) {
    due_.push_back(timerHeap_.top().id);
    timerHeap_.pop();
  }
  for (TimerId id : due_) {
    auto it = timers_.find(id);
    if (it == timers_.end())
      continue; // cancelled, perhaps by a timer that ran just before
    Task cb = std::move(it->second);
    timers_.erase(it);
    cb();
  }
}

void Loop::runPosted() {
  {
    base::MutexLock lock(postMu_);
    running_.swap(posted_);
  }
  for (Task& task : running_)
    task();
  running_.clear();
}

} // namespace loop
