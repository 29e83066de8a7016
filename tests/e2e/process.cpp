/*
 * Runs a child program with its standard error, and optionally its standard output, piped back,
 * and gives loopback socket helpers for HTTP and WebSocket exchanges. Process reads standard error
 * into text_ through drain, which stderrText, waitForStderr, waitExit and listeningPort all call,
 * so output keeps being collected while they wait. drain closes err_ at end of file, and
 * waitForStderr then stops early. The socket readers share a caller's rest buffer: readSome
 * appends received bytes, readHeader and readExact take bytes from its front, and readMessage
 * reads WebSocket frames through readExact.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& cwd, bool captureStdout) {
  // The pipes are close-on-exec, but dup2 copies onto 0, 1 and 2 are not, so only those copies
  // survive execve in the child.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return;
  int outFds[2] = {-1, -1};
  if (captureStdout && pipe2(outFds, O_CLOEXEC) != 0)
    return;
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, standard error goes to the pipe and standard input comes from /dev/null.
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(captureStdout ? outFds[1] : devnull, 1);
    // Exit status 126 marks a directory that could not be entered and 127 a failed execve, which
    // waitExit reports as ordinary exits.
    if (chdir(cwd.c_str()) != 0)
      _exit(126);
    // The changes apply to the child's inherited environment only, which execve then passes on
    // through environ.
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execve does no PATH search, so argv[0] must be a path to the program.
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  // The parent closes its write ends so that reads see end of file once no process holds them.
  close(fds[1]);
  err_ = fds[0];
  if (captureStdout) {
    close(outFds[1]);
    out_ = outFds[0];
  }
}

std::string Process::firstStdoutLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until a line feed has arrived, output has ended or the deadline passes; later calls
  // return the same first line from outText_.
  while (outText_.find('\n') == std::string::npos && out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0)
      break;
    outText_.append(buf, static_cast<size_t>(n));
  }
  size_t nl = outText_.find('\n');
  return nl == std::string::npos ? std::string() : outText_.substr(0, nl);
}

Process::~Process() {
  // Kills and reaps the child only when waitExit has not already recorded its status, so no zombie
  // is left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (err_ >= 0)
    close(err_);
  if (out_ >= 0)
    close(out_);
}

// Waits up to timeoutMs for the first chunk only; after that timeoutMs is 0, so it takes just what
// is already buffered.
void Process::drain(int timeoutMs) {
  if (err_ < 0)
    return;
  pollfd p{err_, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) > 0) {
    char buf[4096];
    ssize_t n = read(err_, buf, sizeof buf);
    // End of file or an error closes err_ and sets it to -1, which stops later drains and waits.
    if (n <= 0) {
      close(err_);
      err_ = -1;
      return;
    }
    text_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

const std::string& Process::stderrText() {
  drain(0);
  return text_;
}

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text_.find(needle) == std::string::npos) {
    // At the deadline or end of output the needle is looked for once more, since the last drain
    // may have brought it.
    if (std::chrono::steady_clock::now() >= deadline || err_ < 0)
      return text_.find(needle) != std::string::npos;
    drain(50);
  }
  return true;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st;
    // Polls with WNOHANG in 20 ms steps of draining; status_ is kept, so a second call returns at
    // once.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    drain(20);
  }
  drain(0);
  return status_;
}

void Process::kill(int sig) { ::kill(pid_, sig); }

namespace {
// The socket inodes among pid's open descriptors.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    char target[256];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    if (n <= 0)
      continue;
    std::string t(target, static_cast<size_t>(n));
    // A socket link reads like "socket:[4711]" (13 characters); substr(8, 4) strips the prefix and
    // the closing bracket, leaving "4711".
    if (t.rfind("socket:[", 0) == 0)
      out.insert(t.substr(8, t.size() - 9));
  }
  return out;
}
} // namespace

std::optional<int> Process::listeningPort(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto inodes = socketInodes(pid_);
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
      std::ifstream in(table);
      std::string line;
      // The first line of each table holds column names.
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode;
        // The local address is "ADDR:PORT" in hex, so "00000000:1F90" gives port 8080. The tenth
        // field is the socket inode, matched against the child's own sockets.
        if (state == "0A" && inodes.count(inode)) // 0A: LISTEN
          return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    // Not listening yet: drains standard error while waiting, then scans the tables again.
    drain(20);
  }
}

namespace {
// The number after name (with its colon) in /proc/PID/status, or -1 when the process is gone.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0)
      return std::stol(line.substr(name.size()));
  return -1;
}
} // namespace

int threadCount(pid_t pid) {
  return static_cast<int>(statusField(pid, "Threads:"));
}

long rssKiB(pid_t pid) {
  return statusField(pid, "VmRSS:");
}

int fdCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  // -1 only when listing failed before any entry was counted.
  return ec && n == 0 ? -1 : n;
}

int settledFdCount(pid_t pid) {
  // The least of five readings: this one and four more 10 ms apart.
  int least = fdCount(pid);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, fdCount(pid));
  }
  return least;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// One poll and one recv; false on deadline, close or error, with received bytes appended to into.
bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}
} // namespace

std::string readHeader(int fd, std::string& rest, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end = rest.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The header keeps its blank line; any bytes after it stay in rest for readExact.
      std::string header = rest.substr(0, end + 4);
      rest.erase(0, end + 4);
      return header;
    }
    if (!readSome(fd, rest, deadline))
      return {};
  }
}

bool readExact(int fd, std::string& rest, size_t n, std::string& out,
               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline counts from this call, not from the caller's first read.
  while (rest.size() < n)
    if (!readSome(fd, rest, deadline))
      return false;
  out = rest.substr(0, n);
  rest.erase(0, n);
  return true;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ionrelay-test-XXXXXX";
  if (!mkdtemp(tmpl)) // the test that needs it fails with the reason instead of using no path
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int openWebSocket(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The Host header carries the port, and the key is fixed, since the test does not check the
  // accept value.
  sendAll(fd,
          "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string rest;
  std::string header = readHeader(fd, rest);
  // rest is local here, so bytes that came with the 101 would be lost; the socket is refused
  // rather than have readMessage miss a frame.
  if (header.rfind("HTTP/1.1 101 ", 0) != 0 || !rest.empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> readMessage(int fd, std::string& rest, std::chrono::milliseconds limit) {
  std::string payload;
  for (;;) {
    std::string h;
    // A frame starts with two bytes: FIN and opcode, then mask bit and a 7-bit length.
    if (!readExact(fd, rest, 2, h, limit))
      return std::nullopt;
    auto b0 = static_cast<uint8_t>(h[0]), b1 = static_cast<uint8_t>(h[1]);
    if ((b1 & 0x80) != 0 || (b0 & 0x70) != 0)
      return std::nullopt; // the server never masks and sets no RSV bit
    // Opcode 8 is a close frame.
    if ((b0 & 0x0F) == 8)
      return std::nullopt;
    // 126 means a 16-bit big-endian length follows and 127 a 64-bit one, so 0x7E followed by 0x01
    // 0x00 gives 256.
    uint64_t len = b1 & 0x7F;
    std::string ext;
    if (len == 126 && readExact(fd, rest, 2, ext, limit))
      len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
    else if (len == 127 && readExact(fd, rest, 8, ext, limit)) {
      len = 0;
      for (char c : ext)
        len = (len << 8) | uint8_t(c);
    }
    std::string body;
    if (!readExact(fd, rest, len, body, limit))
      return std::nullopt;
    payload += body;
    // Frames are joined until one with FIN (0x80) set.
    if (b0 & 0x80)
      return payload;
  }
}

} // namespace e2e
