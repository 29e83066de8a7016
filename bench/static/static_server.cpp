// static_bench_server ROOT [PORT]: serves ROOT with the static file handler through the real
// HTTP server (port 0 or absent: the system picks one) and prints "port N" once listening.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "http/server.h"
#include "static/static.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s ROOT [PORT]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  base::Result<http::Listener> l = http::listen(argc == 3 ? argv[2] : "0");
  if (!l)
    base::logFatal("HTTP server error: " + l.error().text);
  std::printf("port %d\n", l->port());
  std::fflush(stdout);
  http::Router router;
  router.root = [root](http::ResponseWriter& w, const http::Request& r) {
    staticfiles::serveStatic(w, r, root);
  };
  http::serve(std::move(l.value()),
              [router](http::ResponseWriter& w, const http::Request& r) { router.serve(w, r); });
}
