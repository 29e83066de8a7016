#include "http/reserve.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {

namespace {

bool tableFull(int err) {
  return err == EMFILE || err == ENFILE;
}

} // namespace

DescriptorReserve::DescriptorReserve(size_t size) : size_(size) {
  base::MutexLock lock(mu_);
  held_.reserve(size_);
  (void)fill();
}

DescriptorReserve::~DescriptorReserve() {
  base::MutexLock lock(mu_);
  for (int fd : held_)
    ::close(fd);
}

bool DescriptorReserve::fill() {
  while (held_.size() < size_) {
    // An eventfd needs no file system (a chroot without /dev/null works) and costs no memory
    // worth counting.
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
      return false;
    held_.push_back(fd);
  }
  return true;
}

int DescriptorReserve::accept(int listener, int flags) {
  // The lock is held over the accept (it does not wait: the listener is non-blocking), so that
  // a slot just freed for a file cannot go to a new connection instead.
  base::MutexLock lock(mu_);
  if (!fill())
    return -1;
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int DescriptorReserve::open(const char* path, int flags) {
  int fd = ::open(path, flags);
  if (fd >= 0 || !tableFull(errno))
    return fd;
  base::MutexLock lock(mu_);
  // Another loop's file may take the freed slot first; then the next reserved one is tried.
  while (fd < 0 && tableFull(errno) && !held_.empty()) {
    ::close(held_.back());
    held_.pop_back();
    fd = ::open(path, flags);
  }
  return fd;
}

size_t DescriptorReserve::held() {
  base::MutexLock lock(mu_);
  return held_.size();
}

} // namespace http
