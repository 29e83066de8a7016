#include "client/client.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <thread>

#include "base/log.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "loop/loop.h"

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

namespace {

// Starts the writer of a registered client on a thread of its own. If the system refuses the
// thread, the peer has its 101 but nobody would ever write to it; closing tells it at once.
// The hub never touches conn, so closing it from this thread races with nobody.
void startWriter(std::shared_ptr<Client> client) {
  auto started = base::startDetachedThread(
      [client]() mutable {
        client->writePump();
        client.reset();
      },
      kWriterStackBytes);
  if (!started) {
    client->conn.closeSocket();
    base::logLine("websocket: cannot start the writer: " + started.error().text);
  }
}

// Handshakes that completed on an event loop wait here for the hub. The put on the hub's
// register queue waits until the hub's loop takes the record; that wait must not hold an
// event loop (and every connection on it), so one thread of its own does it for all of them,
// in arrival order, and starts each writer only after its put returned: the record is in the
// hub's set before the writer first runs.
struct Registrar {
  base::Queue<std::shared_ptr<Client>> pending{kRegistrarQueue};

  Registrar() {
    std::thread([this] {
      for (;;) {
        std::optional<std::shared_ptr<Client>> client = pending.take();
        if (!client)
          return;
        (*client)->hub->register_.put(*client);
        startWriter(*client);
      }
    }).detach();
  }
};

Registrar& registrar() {
  // Made at the first handshake on a loop and never destroyed: its thread lives as long as
  // the process.
  static Registrar* r = new Registrar();
  return *r;
}

// Hands client to the registrar from its loop; when the registrar's queue is full, tries
// again on the loop shortly after instead of waiting.
void registerFromLoop(loop::Loop& l, std::shared_ptr<Client> client) {
  if (registrar().pending.offer(client))
    return;
  l.addTimer(loop::Clock::now() + kRegistrarRetry,
             [&l, client = std::move(client)]() mutable { registerFromLoop(l, std::move(client)); });
}

// The tail of the 101 answer that the socket did not take at once, written on the loop when
// the socket has room; the client is registered once it has gone.
struct AnswerTail {
  loop::Loop* loop;
  std::shared_ptr<Client> client;
  std::string unsent;

  static void start(loop::Loop& l, std::shared_ptr<Client> client, std::string unsent) {
    auto tail = std::make_shared<AnswerTail>(AnswerTail{&l, std::move(client), std::move(unsent)});
    int fd = tail->client->conn.fd();
    base::Status added = l.addFile(fd, loop::kWritable, [tail](uint32_t) { tail->onWritable(); });
    if (!added) {
      tail->client->conn.closeSocket();
      base::logLine("websocket: write: " + added.error().text);
    }
  }

  void onWritable() {
    int fd = client->conn.fd();
    ssize_t n;
    do {
      n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n < 0) {
      int err = errno;
      loop->removeFile(fd);
      client->conn.closeSocket();
      base::logLine("websocket: write: " + base::errnoText(err));
      return;
    }
    unsent.erase(0, static_cast<size_t>(n));
    if (!unsent.empty())
      return;
    loop->removeFile(fd);
    registerFromLoop(*loop, std::move(client));
  }
};

} // namespace

void serveFile(hub::Hub& hub, http::ResponseWriter& w, const http::Request& r) {
  base::Result<websocket::Upgraded> up = websocket::upgradeWithoutWaiting(upgrader, w, r);
  if (!up) {
    base::logLine(up.error().text);
    return;
  }
  auto client = std::make_shared<Client>(&hub, std::move(up->conn));
  if (loop::Loop* l = up->loop) {
    // On an event loop nothing here may wait: the rest of the answer and the registration go
    // on without holding the loop.
    if (!up->unsent.empty())
      return AnswerTail::start(*l, std::move(client), std::move(up->unsent));
    return registerFromLoop(*l, std::move(client));
  }
  // A connection with a thread of its own: that thread writes the rest of the answer and waits
  // for the hub itself.
  if (!up->unsent.empty() && !websocket::sendAllWaiting(client->conn.fd(), up->unsent)) {
    int err = errno;
    client->conn.closeSocket();
    base::logLine("websocket: write: " + base::errnoText(err));
    return;
  }
  // Registered before the writer starts, so the record is in the hub's set before the writer
  // first runs; messages broadcast meanwhile wait in send.
  hub.register_.put(client);
  startWriter(client);
}

} // namespace client
