#include "client/client.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/thread.h"

namespace client {

bool Client::pumpOne() {
  size_t n = 0;
  if (lingerNext_) {
    // Asleep here the writer is not waiting on its queue, so the hub's offers meanwhile cost
    // no wake-up; whatever arrived goes out together in one write.
    std::this_thread::sleep_for(kWriterLinger);
    n = send.takeAvailable(batch_, kWriterBatchMessages);
  }
  bool dense = n > 0;
  if (n == 0) {
    auto waitFrom = std::chrono::steady_clock::now();
    n = send.takeSome(batch_, kWriterBatchMessages);
    // A sparse stream (a gap longer than the linger) never lingers, so it costs no extra
    // wake-up and no extra delay.
    dense = std::chrono::steady_clock::now() - waitFrom < kWriterLinger;
  }
  // A full batch may have left more behind: those are taken at once, not after a linger, so
  // the linger never limits how fast a writer can drain its queue.
  lingerNext_ = dense && n < kWriterBatchMessages;
  if (n == 0) {
    // The hub dropped us and everything queued has gone out: say goodbye. A failure here
    // changes nothing, the writer ends either way.
    (void)conn.sendClose();
    return false;
  }
  // Each message is framed exactly as open, append(message), append(newline) and finish
  // would frame it; a failure stops at that frame and ends the writer.
  bool ok = conn.sendTextMessages(batch_, newline).ok();
  batch_.clear();
  return ok;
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
