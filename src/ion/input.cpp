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

} // namespace ion
