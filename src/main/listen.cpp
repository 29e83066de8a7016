#include "main/listen.h"

#include "client/client.h"
#include "http/router.h"
#include "http/server.h"
#include "static/content_type.h"
#include "static/static.h"

namespace app {

void listenAndServe(hub::Hub& hub, loop::LoopPool& loops, client::Registrar& registrar,
                    std::string port) {
  // The route table is complete before the socket opens and only read afterwards.
  http::Router router;
  router.file = [&hub, &loops, &registrar](http::ResponseWriter& w, const http::Request& r) {
    client::serveFile(hub, loops, registrar, w, r);
  };
  router.root = [](http::ResponseWriter& w, const http::Request& r) {
    staticfiles::serveStatic(w, r, "public");
  };
  // The host's content types are read before the first connection can fill the descriptor
  // table.
  staticfiles::loadTypeTable();
  // The same few loop threads serve every HTTP connection and every WebSocket client: a
  // connection upgraded on a loop stays there as a client.
  http::listenAndServeRoutes(std::move(port), std::move(router), loops);
}

} // namespace app
