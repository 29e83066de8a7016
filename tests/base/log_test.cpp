/*
 * Tests the base error and logging helpers: the text of sysErrorText and errnoText, whole lines
 * from concurrent logLine calls, logFatal's line and exit status 1, and that a log write to a pipe
 * with no reader ends the process by SIGPIPE even after ignoreSigpipe, while a plain write then
 * fails with EPIPE. Output goes into a pipe through setLogFd; process-ending cases run in a forked
 * child.
 */
#include "base/log.h"
#include "base/syserror.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Returns only at end of file or a read error, that is, once every write end of the pipe is
// closed.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(SysErrorText, OperationPathAndLowerCaseReason) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    const char* want;
  } cases[] = {
      {"open", "/dev/ttyS1", ENOENT, "open /dev/ttyS1: no such file or directory"},
      {"open", "/dev/x", EACCES, "open /dev/x: permission denied"},
      {"read", "/dev/pts/3", EIO, "read /dev/pts/3: input/output error"},
      {"open", "", ENOENT, "open : no such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::sysErrorText(c.op, c.path, c.err), c.want);
  EXPECT_EQ(base::errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(base::errnoText(EMFILE), "too many open files");
}

// Lines from many threads arrive whole: each is its text and one line feed, never mixed.
TEST(Log, LinesOfManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::setLogFd(fds[1]);
  constexpr int kThreads = 8, kLines = 200;
  std::string collected;
  // The reader drains the pipe while the writers run: 200 * (8 * 101 + 10 * 28) = 217,600 bytes in
  // all, so writers are never left blocked on a full pipe.
  std::thread reader([&] { collected = readAll(fds[0]); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      std::string text(100 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        base::logLine(i % 2 ? text : text + "\n"); // a trailing line feed is not doubled
    });
  for (auto& w : writers)
    w.join();
  // Logging returns to descriptor 2 before the write end is closed, so no log line goes to a
  // closed descriptor and readAll can reach end of file.
  base::setLogFd(2);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<int> counts(kThreads, 0);
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = collected.substr(start, end - start);
    ASSERT_FALSE(line.empty());
    int t = line[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // A line must be one letter repeated to its thread's length, e.g. 120 'c's for thread 2; a
    // mixed or cut line fails here.
    EXPECT_EQ(line, std::string(100 + t * 10, static_cast<char>('a' + t)));
    ++counts[t];
    start = end + 1;
  }
  for (int c : counts)
    EXPECT_EQ(c, kLines);
}

// Runs body in a child process and returns its wait status.
template <class F> int inChild(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit keeps the child from returning into the test framework; status 0 means body returned.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Log, FatalWritesTheLineAndExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = inChild([&] {
    close(fds[0]);
    base::setLogFd(fds[1]);
    base::logFatal("HTTP server error: boom");
  });
  // The parent's copy of the write end must close first, or readAll would never see end of file.
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), "HTTP server error: boom\n");
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Sockets must never kill the process, but a log line to a standard error whose reader has
// gone ends it as a broken pipe would.
TEST(Log, BrokenStandardErrorEndsTheProcessBySigpipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  int status = inChild([&] {
    base::ignoreSigpipe();
    base::setLogFd(fds[1]);
    base::logLine("nobody reads this");
    // Reached only if logLine returned, which the test treats as failure.
    _exit(3);
  });
  close(fds[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(Log, IgnoredSigpipeLetsAWriteToAClosedPipeFail) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  int status = inChild([&] {
    base::ignoreSigpipe();
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    // Exit code 4 marks a write that did not fail with EPIPE.
    _exit(n < 0 && errno == EPIPE ? 0 : 4);
  });
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
