// The gateway's HTTP front: the two routes ("/file" to the WebSocket endpoint, every other
// path to the static files under ./public) on the HTTP server.
#pragma once

#include <string>

#include "client/client.h"
#include "hub/hub.h"
#include "loop/pool.h"

namespace app {

// Logs "Server starting on PORT", listens on ":" + port on every local address and serves
// for ever. A failure to listen or a lasting accept failure is the fatal
// "HTTP server error: " followed by the failure's text (exit status 1). Never returns.
// WebSocket clients are served on loops.
[[noreturn]] void listenAndServe(hub::Hub& hub, loop::LoopPool& loops, client::Registrar& registrar,
                                 std::string port);

} // namespace app
