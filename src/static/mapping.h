// How a decoded request path becomes a name inside the static root. Pure text work: calls only
// http's path cleaner and touches no file, so the rule that no name climbs above the root can
// be fuzzed.
#pragma once

#include <string>
#include <string_view>

namespace staticfiles {

// The path cleaned lexically: a leading "/" added when missing, runs of "/" collapsed, "."
// segments dropped, each ".." removing the segment before it and never going above "/", and no
// trailing "/" (the root is "/"). Empty input gives "/". Every other byte, NUL and "\" included,
// is kept as it is.
std::string cleanName(std::string_view path);

// root followed by name (a cleanName result): "public" + "/a/b" gives "public/a/b", and the
// name "/" gives root itself. An empty root means the working directory (".").
std::string joinRoot(std::string_view root, std::string_view name);

// The last segment of a request path with its trailing "/"s ignored: "/a/b/" gives "b";
// a path of "/"s alone gives "/", and an empty path ".".
std::string lastSegment(std::string_view path);

} // namespace staticfiles
