// What the static file handler's parts share: the fixed answer texts (in one place so that
// tests compare them exactly) and the method test. Internal to static/.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace staticfiles {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternal = "500 Internal Server Error";
constexpr std::string_view kDirectoryError = "Error reading directory";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

inline bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

} // namespace staticfiles
