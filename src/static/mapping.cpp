/*
 * Maps request paths to names under the static root with string work alone; only cleaning calls
 * out, to http's path cleaner.
 */
#include "static/mapping.h"

#include "http/path.h"

namespace staticfiles {

std::string cleanName(std::string_view path) {
  return http::cleanPath(path, http::TrailingSlash::drop);
}

std::string joinRoot(std::string_view root, std::string_view name) {
  std::string out(root.empty() ? std::string_view(".") : root);
  // Trailing "/"s go but a lone "/" stays, so "public/" + "/a" gives "public/a".
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  if (name == "/" || name.empty())
    return out;
  // Cleared so that root "/" with "/a" gives "/a", not "//a".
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
