// The process log: bare lines on standard error. This is the one piece of global state.
// Every line is written with a single write(2), so lines of different threads never mix.
#pragma once

#include <string_view>

namespace base {

// Writes text and a line feed (unless text already ends with one) in one write.
// If standard error's reader has gone (EPIPE), the process ends as a broken pipe ends it:
// by SIGPIPE with its default action. Other write failures are ignored.
void logLine(std::string_view text);

// logLine, then ends the process at once with status 1: no destructors, no joins.
[[noreturn]] void logFatal(std::string_view text);

// Where log lines go; standard error unless a test redirects them. Not thread-safe: set it
// before other threads start.
void setLogFd(int fd);

// Makes writes to sockets whose peer has gone fail with EPIPE instead of ending the process.
// Sockets also use MSG_NOSIGNAL; this covers every other write path. Call once at start-up.
void ignoreSigpipe();

} // namespace base
