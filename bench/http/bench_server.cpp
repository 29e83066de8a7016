// Benchmark server for run.sh: answers every request with a small fixed body.
// Usage: http_bench_server serve        listens on a port the system picks, prints it and a
//                                        line feed, and serves for ever.
//        http_bench_server idle-rss N   serves in this process, opens N keep-alive
//                                        connections to itself, each carrying one request,
//                                        and prints the resident memory they added.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/server.h"

namespace {

void hello(http::ResponseWriter& w, const http::Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("Hello, World!\n");
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

int idleRss(int count) {
  base::Result<http::Listener> l = http::listen("0");
  if (!l)
    return 1;
  int port = l->port();
  std::thread([l = std::move(l).value()]() mutable { http::serve(std::move(l), hello); }).detach();
  // One connection first, so that the one-off costs (thread start-up, allocator arenas) are
  // not charged to the measured ones.
  auto open = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return -1;
    const char req[] = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, 0) != static_cast<ssize_t>(sizeof req - 1))
      return -1;
    char buf[512];
    std::string got;
    while (got.find("Hello, World!\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0)
        return -1;
      got.append(buf, static_cast<size_t>(n));
    }
    return fd;
  };
  std::vector<int> fds{open()};
  long before = residentKiB();
  for (int i = 0; i < count; ++i) {
    int fd = open();
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  long after = residentKiB();
  std::printf("idle connections: %d\nresident before: %ld KiB\nresident after: %ld KiB\n"
              "per idle connection: %.1f KiB\n",
              count, before, after, static_cast<double>(after - before) / count);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
    base::Result<http::Listener> l = http::listen("0");
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().text.c_str());
      return 1;
    }
    std::printf("%d\n", l->port());
    std::fflush(stdout);
    http::serve(std::move(l).value(), hello);
  }
  if (argc == 3 && std::strcmp(argv[1], "idle-rss") == 0)
    return idleRss(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: http_bench_server serve | idle-rss N\n");
  return 2;
}
