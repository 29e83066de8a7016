// A child process for the server tests whose outcome ends a process or never returns.
// Usage: http_serve_child routes PORT   runs listenAndServeRoutes(PORT) with empty routes.
//        http_serve_child emfile        listens on port 0, prints the port and a line feed on
//                                       standard output, lowers its open-file limit so that
//                                       every accept fails, and serves.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "http/event_server.h"
#include "http/server.h"
#include "loop/pool.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "routes") == 0) {
    auto pool = loop::LoopPool::create(1);
    if (!pool)
      return 5;
    http::listenAndServeRoutes(argv[2], http::Router{}, *pool.value());
  }
  if (argc == 2 && std::strcmp(argv[1], "emfile") == 0) {
    base::Result<http::Listener> l = http::listen("0");
    if (!l)
      return 3;
    std::printf("%d\n", l->port());
    std::fflush(stdout);
    // A sanitizer's first type check of an object may need to open files; one made here
    // warms that up while descriptors are still free.
    std::make_shared<http::Handler>()->swap(*std::make_shared<http::Handler>());
    // The loop's descriptors are made while there is room.
    auto pool = loop::LoopPool::create(1);
    if (!pool)
      return 5;
    // Descriptors 0-2, the listener and the loop's are open; no room is left for an accepted
    // socket.
    int highest = dup(0);
    if (highest < 0)
      return 4;
    close(highest);
    --highest;
    rlimit lim{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return 4;
    http::serveOnLoops(std::move(l).value(), [](http::ResponseWriter&, const http::Request&) {},
                       *pool.value());
  }
  return 2;
}
