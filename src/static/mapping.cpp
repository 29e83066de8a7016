#include "static/mapping.h"

#include <vector>

namespace staticfiles {

std::string cleanName(std::string_view path) {
  // Segments are kept as views into path; ".." pops one, and at the root there is nothing to
  // pop, which is what keeps every name inside the root.
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos)
      slash = path.size();
    std::string_view seg = path.substr(at, slash - at);
    if (seg == "..") {
      if (!segments.empty())
        segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    at = slash + 1;
  }
  if (segments.empty())
    return "/";
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string joinRoot(std::string_view root, std::string_view name) {
  std::string out(root.empty() ? std::string_view(".") : root);
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  if (name == "/" || name.empty())
    return out;
  if (out == "/")
    out.clear();
  out += name;
  return out;
}

std::string lastSegment(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace staticfiles
