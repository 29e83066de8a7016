#include "http/path.h"

#include <vector>

namespace http {

namespace {

// True when cleaning would give path back unchanged: it begins with "/", holds no empty, "."
// or ".." segment, and ends with "/" only when that is kept (or is the root). Nearly every
// request's path is of this kind, and it is then copied whole without splitting it.
bool alreadyClean(std::string_view path, TrailingSlash trailing) {
  if (path.empty() || path[0] != '/')
    return false;
  if (path.size() == 1)
    return true;
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty()) // "//" inside, or the trailing "/"
      return slash == std::string_view::npos && trailing == TrailingSlash::keep;
    if (seg == "." || seg == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    pos = slash + 1;
  }
}

} // namespace

std::string cleanPath(std::string_view path, TrailingSlash trailing) {
  if (path.empty())
    return "/";
  if (alreadyClean(path, trailing))
    return std::string(path);
  // Segments are kept as views into path; ".." pops one, and at the root there is nothing to
  // pop, which is what keeps every cleaned path inside the root.
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos)
      slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty())
        segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || (trailing == TrailingSlash::keep && path.back() == '/'))
    out.push_back('/');
  return out;
}

} // namespace http
