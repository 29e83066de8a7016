#include "main/listen.h"

#include "client/client.h"
#include "http/router.h"
#include "base/log.h"
#include "http/server.h"
#include "loop/pool.h"
#include "static/static.h"

namespace app {

void listenAndServe(hub::Hub& hub, std::string port) {
  // The route table is complete before the socket opens and only read afterwards.
  http::Router router;
  router.file = [&hub](http::ResponseWriter& w, const http::Request& r) {
    client::serveFile(hub, w, r);
  };
  router.root = [](http::ResponseWriter& w, const http::Request& r) {
    staticfiles::serveStatic(w, r, "public");
  };
  // A few loop threads serve every HTTP connection; there is no thread per connection. The
  // pool lives as long as the process.
  base::Result<std::unique_ptr<loop::LoopPool>> pool =
      loop::LoopPool::create(loop::defaultLoopCount());
  if (!pool)
    base::logFatal("HTTP server error: " + pool.error().text);
  http::listenAndServeRoutes(std::move(port), std::move(router), *pool.value().release());
}

} // namespace app
