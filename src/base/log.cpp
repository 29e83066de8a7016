#include "base/log.h"

#include "base/syserror.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

namespace base {

namespace {
int logFd = 2;

// A writer to a closed pipe would be killed by SIGPIPE; since the process ignores SIGPIPE so
// that sockets never kill it, a broken standard error restores and raises it explicitly.
[[noreturn]] void dieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(1);
}

// Any other failure loses the line: there is nowhere left to report it.
void writeLog(const char* p, size_t n) {
  if (base::writeAll(logFd, std::string_view(p, n)) == EPIPE)
    dieOfBrokenPipe();
}
} // namespace

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    writeLog(text.data(), text.size());
    return;
  }
  // One buffer so that the line and its line feed leave in one write.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeLog(line.data(), line.size());
}

void logFatal(std::string_view text) {
  logLine(text);
  _exit(1);
}

void setLogFd(int fd) { logFd = fd; }

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

} // namespace base
