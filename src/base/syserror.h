// System error texts, formed one way everywhere: "open /dev/ttyS1: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace base {

// The reason for errno value err, in lower case: "no such file or directory",
// "permission denied", "input/output error", "address already in use".
std::string errnoText(int err);

// op, a space, path, ": " and errnoText(err). An empty path still gets its space
// ("open : no such file or directory"), so every text has the same shape.
std::string sysErrorText(std::string_view op, std::string_view path, int err);

// Writes all of bytes to the blocking descriptor fd, writing again after an interruption.
// Returns 0, or the errno of the write that failed (EIO for one that wrote nothing).
int writeAll(int fd, std::string_view bytes);

} // namespace base
