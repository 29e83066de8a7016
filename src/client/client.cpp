#include "client/client.h"

#include <memory>

#include "base/log.h"
#include "base/thread.h"

namespace client {

bool Client::pumpOne() {
  std::optional<base::Message> message = send.take();
  if (!message) {
    // The hub dropped us and everything queued has gone out: say goodbye. A failure here
    // changes nothing, the writer ends either way.
    (void)conn.sendClose();
    return false;
  }
  if (!conn.openMessage())
    return false;
  // A failure in either append is remembered by the open message and returned by the finish.
  (void)conn.append(**message);
  (void)conn.append(newline);
  return conn.finishMessage().ok();
}

void Client::writePump() {
  while (pumpOne()) {
  }
  conn.closeSocket();
}

void serveFile(hub::Hub& hub, http::ResponseWriter& w, const http::Request& r) {
  base::Result<websocket::Conn> conn = websocket::upgrade(upgrader, w, r);
  if (!conn) {
    base::logLine(conn.error().text);
    return;
  }
  auto client = std::make_shared<Client>(&hub, std::move(conn).value());
  // Registered before the writer starts, so the record is in the hub's set before the writer
  // first runs; messages broadcast meanwhile wait in send.
  hub.register_.put(client);
  auto started = base::startDetachedThread(
      [client]() mutable {
        client->writePump();
        client.reset();
      },
      kWriterStackBytes);
  if (!started) {
    // The peer has its 101 but nobody would ever write to it; closing tells it at once.
    // The hub never touches conn, so closing it from this thread races with nobody.
    client->conn.closeSocket();
    base::logLine("websocket: cannot start the writer: " + started.error().text);
  }
}

} // namespace client
