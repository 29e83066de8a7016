/*
 * Keeps one buffer in front of the input: fill() moves unconsumed bytes to the front and reads
 * once into the free room, and ensure() repeats fill() until n bytes are buffered.
 */
#include "ion/source.h"

#include <cstring>

namespace ion {

ByteSource::Fill ByteSource::fill() {
  if (stuck_)
    return *stuck_;
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Compaction moved the end, so the 0 sentinel is written again after the last byte.
    buf_[end_] = 0;
  }
  if (end_ == kCapacity)
    return Fill::kFull;
  auto got = input_.read(buf_ + end_, kCapacity - end_);
  if (!got.ok()) {
    failure_ = got.error();
    stuck_ = Fill::kFailed;
    return Fill::kFailed;
  }
  if (got.value() == 0) {
    stuck_ = Fill::kEnd;
    return Fill::kEnd;
  }
  end_ += got.value();
  buf_[end_] = 0;
  return Fill::kData;
}

ByteSource::Fill ByteSource::ensure(size_t n) {
  while (size() < n) {
    Fill f = fill();
    if (f != Fill::kData)
      return f == Fill::kFull ? Fill::kData : f;
  }
  return Fill::kData;
}

} // namespace ion
