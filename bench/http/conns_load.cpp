// Many connections against a running gateway, and what they cost it: its thread count and
// resident memory (from /proc/PID), and how long a new user waits meanwhile for GET / and for
// a WebSocket handshake's 101. Prints figures; asserts nothing.
// Usage: conns_load PID PORT idle N        N idle keep-alive connections (each after one GET /)
//        conns_load PID PORT half N SECS   N connections that send half a request head, then
//                                          nothing; waits up to SECS for the gateway to close
//                                          them and prints when it did
//        conns_load PID PORT mixed N W     N idle HTTP connections and W WebSocket clients
// Raises its own open-file limit to the hard limit first.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until text holds needle, for at most 10 s.
bool readUntil(int fd, const char* needle) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0)
      return false;
    if (!(p.revents & POLLIN))
      continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

long procField(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t len = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, len, name) == 0)
      return std::stol(line.substr(len));
  return -1;
}

std::string getRequest() { return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string wsRequest(int port) {
  return "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// One new user's GET / and one WebSocket handshake, timed (ms; -1 when unanswered).
void newUser(int port) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  bool ok = fd >= 0 && sendAll(fd, getRequest()) && readUntil(fd, "\r\n\r\n");
  double get = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (fd >= 0)
    ::close(fd);
  t0 = Clock::now();
  fd = connectTo(port);
  bool ws = fd >= 0 && sendAll(fd, wsRequest(port)) && readUntil(fd, "101 Switching");
  double hs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (fd >= 0)
    ::close(fd);
  std::printf("new user meanwhile: GET / %.2f ms%s, WebSocket 101 %.2f ms%s\n", get,
              ok ? "" : " (UNANSWERED)", hs, ws ? "" : " (UNANSWERED)");
}

void cost(int pid, const char* what, long rssBefore, size_t n) {
  long rss = procField(pid, "VmRSS:");
  std::printf("%s: gateway threads %ld, resident %ld KiB (+%ld KiB, %.2f KiB each)\n", what,
              procField(pid, "Threads:"), rss, rss - rssBefore,
              static_cast<double>(rss - rssBefore) / static_cast<double>(n));
}

std::vector<int> openIdle(int port, size_t n) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, getRequest()) || !readUntil(fd, "\r\n\r\n")) {
      std::printf("idle connection %zu failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5)
    return 2;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  int pid = std::atoi(argv[1]);
  int port = std::atoi(argv[2]);
  std::string mode = argv[3];
  size_t n = std::strtoul(argv[4], nullptr, 10);
  long threads0 = procField(pid, "Threads:");
  long rss0 = procField(pid, "VmRSS:");
  std::printf("before: gateway threads %ld, resident %ld KiB\n", threads0, rss0);

  if (mode == "idle") {
    std::vector<int> fds = openIdle(port, n);
    cost(pid, ("idle keep-alive connections " + std::to_string(fds.size())).c_str(), rss0,
         fds.size());
    newUser(port);
    return 0;
  }
  if (mode == "half" && argc == 6) {
    int secs = std::atoi(argv[5]);
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "))
        break;
      fds.push_back(fd);
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cost(pid, ("half-sent heads " + std::to_string(fds.size())).c_str(), rss0, fds.size());
    newUser(port);
    size_t open = fds.size();
    std::vector<bool> closed(fds.size());
    while (open > 0 && Clock::now() - start < std::chrono::seconds(secs)) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (closed[i])
          continue;
        pollfd p{fds[i], POLLIN, 0};
        char b;
        if (::poll(&p, 1, 0) == 1 && ::read(fds[i], &b, 1) <= 0) {
          closed[i] = true;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    double after = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("after %.1f s: %zu of %zu half-sent heads still open\n", after, open, fds.size());
    return 0;
  }
  if (mode == "mixed" && argc == 6) {
    size_t w = std::strtoul(argv[5], nullptr, 10);
    std::vector<int> fds = openIdle(port, n);
    size_t ws = 0;
    for (size_t i = 0; i < w; ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, wsRequest(port)) || !readUntil(fd, "101 Switching"))
        break;
      fds.push_back(fd);
      ++ws;
    }
    cost(pid,
         ("HTTP " + std::to_string(fds.size() - ws) + " + WebSocket " + std::to_string(ws)).c_str(),
         rss0, fds.size());
    newUser(port);
    return 0;
  }
  return 2;
}
