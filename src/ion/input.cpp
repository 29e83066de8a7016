/*
 * Implements the byte sources. FdInput retries a read that a signal interrupted. MemoryInput hands
 * out its string in chunks, then reports the end or its set failure. ReplayInput reads the inner
 * input into a power-of-two ring, from which read() hands bytes out from next_, so a rewind to any
 * offset still held replays them. Its end and failure are recorded and then reported again without
 * reading.
 */
#include "ion/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/syserror.h"

namespace ion {

base::Result<size_t> FdInput::read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0)
      return static_cast<size_t>(got);
    // A signal cut the read short before any data came, so it is tried again rather than reported.
    if (errno == EINTR)
      continue;
    return base::Error{base::sysErrorText("read", path_, errno)};
  }
}

base::Result<size_t> MemoryInput::read(uint8_t* buf, size_t n) {
  size_t left = bytes_.size() - pos_;
  if (left == 0) {
    if (!fail_.empty())
      return base::Error{fail_};
    return size_t{0};
  }
  size_t take = std::min({n, left, chunk_});
  std::memcpy(buf, bytes_.data() + pos_, take);
  pos_ += take;
  return take;
}

ReplayInput::ReplayInput(Input& inner) : inner_(inner), ring_(new uint8_t[kRing]) {}

base::Result<size_t> ReplayInput::readInner(size_t max) {
  if (failure_)
    return *failure_;
  if (ended_)
    return size_t{0};
  // One read into the ring, never across its wrap-around point.
  size_t at = static_cast<size_t>(end_ & (kRing - 1));
  // The offset modulo kRing, since kRing is a power of two; with end_ at 16380 this reads at most
  // 4 bytes.
  auto got = inner_.read(ring_.get() + at, std::min(max, kRing - at));
  if (!got.ok()) {
    failure_ = got.error();
    return got;
  }
  if (got.value() == 0)
    ended_ = true;
  end_ += got.value();
  return got;
}

base::Result<size_t> ReplayInput::read(uint8_t* buf, size_t n) {
  if (next_ == end_) {
    auto got = readInner(std::min<size_t>(n, 4096));
    if (!got.ok() || got.value() == 0)
      return got;
    // next_ equalled end_ before the read, so handing out exactly the new bytes leaves it equal
    // again.
    n = got.value(); // hand out exactly what was read
  } else {
    n = std::min<size_t>({n, kReplayChunk, static_cast<size_t>(end_ - next_)});
  }
  // The bytes may wrap around the ring's end.
  size_t at = static_cast<size_t>(next_ & (kRing - 1));
  size_t first = std::min(n, kRing - at);
  std::memcpy(buf, ring_.get() + at, first);
  // Copies the part that wrapped round to the ring's start, or nothing when none did.
  std::memcpy(buf + first, ring_.get(), n - first);
  next_ += n;
  return n;
}

ReplayInput::Pull ReplayInput::pull() {
  auto got = readInner(4096);
  if (!got.ok())
    return Pull::kFailed;
  return got.value() == 0 ? Pull::kEnd : Pull::kData;
}

void ReplayInput::rewind(uint64_t offset) {
  next_ = std::clamp(offset, historyStart(), end_);
}

} // namespace ion
