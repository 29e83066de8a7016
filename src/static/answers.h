// What the static file handler's parts share: the fixed answer texts (in one place so that
// tests compare them exactly), an owned descriptor, and the method test. Internal to static/.
#pragma once

#include <string_view>
#include <unistd.h>
#include <utility>

#include "http/handler.h"

namespace staticfiles {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternal = "500 Internal Server Error";
constexpr std::string_view kDirectoryError = "Error reading directory";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// A descriptor owned by one request's handling; closed when it goes.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

inline bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

} // namespace staticfiles
