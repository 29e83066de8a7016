#include "base/syserror.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace base {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  // glibc capitalises the first word ("No such file or directory"); the gateway's texts are
  // lower case throughout, as users see them in other Unix tools' messages.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string sysErrorText(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(errnoText(err));
  return out;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

} // namespace base
