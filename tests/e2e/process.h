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
  Process(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd);
  ~Process();

  pid_t pid() const { return pid_; }
  // Everything read from standard error so far (reads what is available without waiting).
  const std::string& stderrText();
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
  std::string text_;
  std::optional<int> status_;
};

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

// A fresh temporary directory, removed with everything in it.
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
