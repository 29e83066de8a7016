// Test support: runs the gateway binary as a child process and talks to it over loopback.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
inline constexpr auto kLimit = std::chrono::seconds(15);

// A child process with its standard error captured.
class Process {
public:
  // Starts program with args (argv[0] included) and env (added to the current environment;
  // a value of std::nullopt removes the variable) in directory cwd.
  // With captureStdout, standard output is kept too (otherwise it goes to /dev/null).
  Process(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd,
          bool captureStdout = false);
  ~Process();

  pid_t pid() const { return pid_; }
  // Everything read from standard error so far (reads what is available without waiting).
  const std::string& stderrText();
  // The first line of standard output (without its line feed), waiting for it (bounded);
  // empty on timeout or exit. Needs captureStdout.
  std::string firstStdoutLine(std::chrono::milliseconds limit = kLimit);
  // Waits (bounded) until standard error contains needle; false on timeout or exit.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds limit = kLimit);
  // Waits (bounded) for the exit; returns the wait status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds limit = kLimit);
  // The TCP port the child listens on (found through /proc), waiting until it listens.
  std::optional<int> listeningPort(std::chrono::milliseconds limit = kLimit);
  void kill(int sig);

private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int err_ = -1;
  int out_ = -1;
  std::string text_;
  std::string outText_;
  std::optional<int> status_;
};

// The process's thread count and open descriptors, from /proc; -1 when it is gone.
int threadCount(pid_t pid);
int fdCount(pid_t pid);
// The fewest descriptors pid holds over five readings 10 ms apart: a descriptor that a
// sanitizer's runtime opens for a moment does not count.
int settledFdCount(pid_t pid);
// Resident memory in KiB, from /proc; -1 when it is gone.
long rssKiB(pid_t pid);

// A connected loopback TCP socket to port, or -1.
int connectTo(int port);
// Sends all of bytes; false on failure.
bool sendAll(int fd, const std::string& bytes);
// Reads until the answer's header ends ("\r\n\r\n") and returns the header, leaving any body
// bytes in rest. Empty on timeout or close.
std::string readHeader(int fd, std::string& rest, std::chrono::milliseconds limit = kLimit);
// Reads exactly n bytes (rest first); false on timeout or close.
bool readExact(int fd, std::string& rest, size_t n, std::string& out,
               std::chrono::milliseconds limit = kLimit);

// Opens a WebSocket at /file; returns the socket after the 101 answer, or -1. rcvbuf, when not
// 0, is the socket's receive buffer, set before it connects.
int openWebSocket(int port, int rcvbuf = 0);
// Reads one whole text message (its frames joined); nullopt on a close frame, EOF or timeout.
std::optional<std::string> readMessage(int fd, std::string& rest,
                                       std::chrono::milliseconds limit = kLimit);

// A fresh temporary directory, removed with everything in it. Throws std::runtime_error when
// none can be made.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace e2e
