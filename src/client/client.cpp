#include "client/client.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <utility>

#include "base/log.h"
#include "base/syserror.h"

namespace client {

Client::Client(hub::Hub* h, websocket::Conn c, std::chrono::milliseconds coalesce)
    : hub(h), conn(std::move(c)), coalesce_(coalesce) {}

void Client::attach(std::shared_ptr<Client> self) {
  self_ = std::move(self);
  attached_ = true;
  auto watched =
      loop->addFile(conn.fd(), loop::kReadable, [this](uint32_t events) { onEvents(events); });
  if (!watched) {
    end();
    return;
  }
  pump();
}

void Client::onReady() {
  if (phase_ == Phase::ended)
    return;
  // The hub tells a loop about a client only once the client is in its set, so from here on
  // every write comes after the registration.
  registered_ = true;
  pump();
}

void Client::pump() {
  // While the socket is full, the next kWritable goes on; the hub meanwhile only fills send.
  // Once the close frame is out (closing) nothing is ever written again.
  if (phase_ != Phase::open || !attached_ || !registered_ || wantWritable_)
    return;
  drive();
}

void Client::drive() {
  bool mayTake = true;
  bool firstTake = true;
  for (;;) {
    if (!batch_.empty()) {
      base::Result<websocket::Sent> sent = conn.trySendTextMessages(batch_, newline, batchSent_);
      if (!sent) {
        end(); // a failed write: no close frame
        return;
      }
      progress(sent->offset > batchSent_);
      batchSent_ = sent->offset;
      if (!sent->done) {
        waitWritable(true);
        return;
      }
      batch_.clear();
      batchSent_ = 0;
    }
    if (controlLen_ == 0 && nextControlLen_ > 0) {
      control_ = nextControl_;
      controlLen_ = std::exchange(nextControlLen_, 0);
    }
    if (controlLen_ > 0) {
      base::Result<websocket::Sent> sent =
          conn.trySendControl({control_.data(), controlLen_}, controlSent_);
      if (!sent) {
        end();
        return;
      }
      progress(sent->offset > controlSent_);
      controlSent_ = sent->offset;
      if (!sent->done) {
        waitWritable(true);
        return;
      }
      controlLen_ = 0;
      controlSent_ = 0;
      if (conn.state() == websocket::WriteState::closeSent) {
        startLinger();
        return;
      }
      continue; // a pong between two batches; the next one may follow
    }
    // After the peer's close nothing more is sent but its answer.
    if (!mayTake || peerClosed_) {
      waitWritable(false);
      return;
    }
    // The first take of a turn on a dense stream waits for its kCoalesce mark; pending stays
    // set meanwhile, so the hub's offers until then cost no wake-up.
    if (std::exchange(firstTake, false) && deferTake()) {
      waitWritable(false);
      return;
    }
    // Cleared before the take: an offer that the take misses finds it false and wakes us
    // again. So only a full take is followed by another here; messages offered after a
    // partial one come with their own wake-up, and a busy client cannot keep its loop from
    // the others for long.
    pending.store(false, std::memory_order_seq_cst);
    bool closed = send.closed(); // looked at first: a closed queue gains nothing afterwards
    size_t taken = send.takeAvailable(batch_, kBatchMessages);
    if (taken > 0 && taken < kBatchMessages)
      lastTake_ = loop::Clock::now();
    // A closed queue is taken to its end, and then the close frame follows.
    mayTake = taken == kBatchMessages || closed;
    if (taken == 0 && closed) {
      // The hub dropped us and everything queued has gone out: say goodbye.
      controlLen_ = websocket::controlFrame(websocket::kOpCloseFrame, {}, control_.data());
      controlSent_ = 0;
      nextControlLen_ = 0;
    }
  }
}

bool Client::deferTake() {
  if (takeTimer_ != 0)
    return true;
  if (send.closed())
    return false; // what is left and the close frame go out at once
  loop::Clock::time_point due = lastTake_ + coalesce_;
  if (loop::Clock::now() >= due)
    return false;
  takeTimer_ = loop->addTimer(due, [this] {
    takeTimer_ = 0;
    pump();
  });
  return true;
}

void Client::progress(bool tookBytes) {
  if (tookBytes)
    lastProgress_ = loop::Clock::now();
}

void Client::waitWritable(bool wait) {
  if (wait == wantWritable_)
    return;
  wantWritable_ = wait;
  (void)loop->setEvents(conn.fd(), wait ? loop::kReadable | loop::kWritable : loop::kReadable);
  if (!wait)
    return;
  // The clock starts when the socket first refuses bytes and restarts whenever it takes some.
  lastProgress_ = loop::Clock::now();
  if (stallTimer_ == 0)
    stallTimer_ = loop->addTimer(lastProgress_ + conn.stall(), [this] { onStall(); });
}

void Client::onStall() {
  stallTimer_ = 0;
  if (phase_ == Phase::ended || !wantWritable_)
    return;
  auto due = lastProgress_ + conn.stall();
  if (loop::Clock::now() >= due) {
    end(); // the peer took no byte for the whole bound: a failed write
    return;
  }
  stallTimer_ = loop->addTimer(due, [this] { onStall(); });
}

void Client::onEvents(uint32_t events) {
  if (events & (loop::kReadable | loop::kError)) {
    if (phase_ == Phase::closing)
      lingerRead();
    else
      readPeer();
    if (phase_ == Phase::ended)
      return;
  }
  // Still waiting for room while drive runs: the stall clock goes on unless bytes move.
  if ((events & (loop::kWritable | loop::kError)) && wantWritable_ && phase_ == Phase::open)
    drive();
}

void Client::readPeer() {
  char buf[kReadChunk];
  ssize_t n = conn.readAvailable(buf);
  if (n == -1)
    return;
  if (n <= 0) {
    end(); // the peer's stream ended or was reset: nobody is left to write to
    return;
  }
  if (peerClosed_)
    return; // after its close frame, whatever the peer sends is dropped
  std::string_view in(buf, static_cast<size_t>(n));
  while (!in.empty()) {
    websocket::FrameReader::Event ev = reader_.feed(in);
    switch (ev.kind) {
    case websocket::FrameReader::Kind::needMore:
      break;
    case websocket::FrameReader::Kind::ping:
      answer(websocket::kOpPong, ev.payload);
      break;
    case websocket::FrameReader::Kind::close:
      peerClosed_ = true;
      // Its status code comes back; the reason does not.
      answer(websocket::kOpCloseFrame, ev.payload.substr(0, 2));
      // Messages taken but not yet begun are not sent after the peer's close.
      if (batchSent_ == 0)
        batch_.clear();
      leaveHub();
      in = {};
      break;
    case websocket::FrameReader::Kind::violation:
      end();
      return;
    }
  }
  pump();
}

void Client::answer(uint8_t opcode, std::string_view payload) {
  // A control frame never cuts into one being written: a new one waits behind it.
  bool busy = controlSent_ > 0;
  auto& slot = busy ? nextControl_ : control_;
  size_t& len = busy ? nextControlLen_ : controlLen_;
  constexpr uint8_t kCloseByte = 0x80 | websocket::kOpCloseFrame;
  if (len > 0 && slot[0] == kCloseByte)
    return; // a close is final; a later pong is not sent
  len = websocket::controlFrame(opcode, payload, slot.data());
}

void Client::startLinger() {
  phase_ = Phase::closing;
  waitWritable(false);
  if (stallTimer_)
    loop->cancelTimer(std::exchange(stallTimer_, 0));
  leaveHub();
  // Our FIN follows the close frame; the peer's own close then shows as the end of its
  // stream. Until then its input is read and dropped, so that unread bytes do not turn the
  // close into a reset that could cost it the last frames.
  conn.shutdownWrite();
  lingerTimer_ = loop->addTimer(loop::Clock::now() + websocket::kCloseLinger, [this] {
    lingerTimer_ = 0;
    end();
  });
}

void Client::lingerRead() {
  char buf[kReadChunk];
  ssize_t n = conn.readAvailable(buf);
  if (n == -1)
    return;
  if (n > 0)
    lingerDropped_ += static_cast<size_t>(n);
  if (n <= 0 || lingerDropped_ >= websocket::kCloseLingerBytes)
    end();
}

void Client::leaveHub() {
  if (leftHub_)
    return;
  leftHub_ = true;
  // A closed queue means the hub has dropped us already.
  if (!send.closed())
    (void)hub->unregister.offer(self_);
}

void Client::end() {
  if (phase_ == Phase::ended)
    return;
  phase_ = Phase::ended;
  loop->removeFile(conn.fd());
  if (stallTimer_)
    loop->cancelTimer(std::exchange(stallTimer_, 0));
  if (lingerTimer_)
    loop->cancelTimer(std::exchange(lingerTimer_, 0));
  if (takeTimer_)
    loop->cancelTimer(std::exchange(takeTimer_, 0));
  conn.closeNow();
  leaveHub();
  batch_ = {};
  // The loop's hold goes in a later task: this object may be running one of its callbacks.
  loop->post([keep = std::move(self_)] {});
}

namespace {

// Attaches client to its loop; on that loop's thread.
void attachOn(std::shared_ptr<Client> client) {
  Client* c = client.get();
  c->attach(std::move(client));
}

// Hands client to the registrar from its loop; when the registrar's queue is full, tries
// again on the loop shortly after instead of waiting.
void registerFromLoop(loop::Loop& l, Registrar& registrar, std::shared_ptr<Client> client) {
  if (registrar.offer(client))
    return;
  l.addTimer(loop::Clock::now() + kRegistrarRetry,
             [&l, &registrar, client = std::move(client)]() mutable {
               registerFromLoop(l, registrar, std::move(client));
             });
}

// Attaches the client to its loop and has it registered.
void startOnLoop(loop::Loop& l, Registrar& registrar, std::shared_ptr<Client> client) {
  attachOn(client);
  registerFromLoop(l, registrar, std::move(client));
}

// The tail of the 101 answer that the socket did not take at once, written on the loop when
// the socket has room; the client starts once it has gone.
struct AnswerTail {
  loop::Loop* loop;
  Registrar* registrar;
  std::shared_ptr<Client> client;
  std::string unsent;

  static void start(loop::Loop& l, Registrar& registrar, std::shared_ptr<Client> client,
                    std::string unsent) {
    auto tail = std::make_shared<AnswerTail>(
        AnswerTail{&l, &registrar, std::move(client), std::move(unsent)});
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
    // The loop lets go of this callback (and so of this record) after the current phase;
    // the client is handed on first.
    startOnLoop(*loop, *registrar, std::move(client));
  }
};

} // namespace

base::Result<std::unique_ptr<Registrar>> Registrar::start(hub::Hub& hub) {
  std::unique_ptr<Registrar> r(new Registrar(hub));
  Registrar* self = r.get();
  base::Status started = base::startDetachedThread(
      [self] {
        for (;;) {
          std::optional<std::shared_ptr<Client>> client = self->pending_.take();
          if (!client)
            return;
          self->hub_.registrations.put(std::move(*client));
        }
      },
      kRegistrarStack);
  if (!started)
    return started.error();
  return r;
}

void serveFile(hub::Hub& hub, loop::LoopPool& loops, Registrar& registrar, http::ResponseWriter& w,
               const http::Request& r) {
  base::Result<websocket::Upgraded> up = websocket::upgradeWithoutWaiting(upgrader, w, r);
  if (!up) {
    base::logLine(up.error().text);
    return;
  }
  auto client = std::make_shared<Client>(&hub, std::move(up->conn));
  if (loop::Loop* l = up->loop) {
    // On the loop that served the HTTP connection nothing may wait: the rest of the answer and
    // the registration go on without holding it.
    client->loop = l;
    if (!up->unsent.empty())
      return AnswerTail::start(*l, registrar, std::move(client), std::move(up->unsent));
    return startOnLoop(*l, registrar, std::move(client));
  }
  // A connection with a thread of its own: that thread writes the rest of the answer and waits
  // for the hub itself.
  if (!websocket::sendAllWaiting(client->conn.fd(), up->unsent)) {
    int err = errno;
    client->conn.closeSocket();
    base::logLine("websocket: write: " + base::errnoText(err));
    return;
  }
  loop::Loop& l = loops.pick();
  client->loop = &l;
  // Registered before the loop gets it; messages broadcast meanwhile wait in send, and the
  // loop writes nothing until the hub tells it the client is in the set.
  hub.registrations.put(client);
  l.post([client]() mutable { attachOn(std::move(client)); });
}

} // namespace client
