// Connections as states on event loops. Each connection belongs to the loop that adopted it
// for its whole life, so nothing here takes a lock: the accept thread reaches a loop only by
// posting to it.
#include "http/event_server.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "http/output.h"
#include "http/request.h"
#include "http/reserve.h"
#include "http/response.h"

namespace http {

namespace {

using Clock = loop::Clock;

// Bytes one read takes from a socket; also the scratch buffer each loop reads into.
constexpr size_t kReadStep = 64 * 1024;

struct LoopState;

// One connection. The states, each with its own function below:
// - idle: nothing buffered and nothing to send; waits for a request (no time limit). On the
//   loop's idle list, oldest first, for eviction when the descriptor table is full.
// - readingHead: part of a request head has come; on the partial list (ordered by last
//   arrival) for the head timeout, and its buffer counts against the head budget.
// - handling: the handler runs (within one callback; never seen by an event).
// - answering: answers wait for room in the socket; input is not read meanwhile.
// - discarding: an answered request's body is being read and dropped.
// - closing: the sending side is shut; input is dropped until the peer ends, the time or
//   byte bound of the linger runs out.
struct Conn {
  enum class State { idle, readingHead, handling, answering, discarding, closing };

  int fd = -1;
  LoopState* home = nullptr;
  State state = State::idle;
  uint32_t interest = loop::kReadable;

  std::string in; // bytes read and not yet consumed, from begin
  size_t begin = 0;
  RequestReader reader;
  OutputQueue out;
  bool closeAfterAnswer = false;

  // The body of the request just answered, read and dropped before the next request.
  BodyFraming body;
  uint64_t bodyLeft = 0;
  ChunkedSkipper skipper;
  uint64_t skipped = 0;
  uint64_t skipLimit = 0;

  // Intrusive links of the idle or partial list (one at a time).
  Conn* prev = nullptr;
  Conn* next = nullptr;
  struct ConnList* list = nullptr;
  Clock::time_point since;
  size_t charged = 0; // bytes counted against the head budget

  loop::TimerId lingerTimer = 0;
  size_t dropped = 0;

  // The last read filled less than the read buffer, so the socket is most likely empty: the
  // next read waits for the loop to report input instead of trying (and meeting EAGAIN).
  bool drained = false;

  std::string_view unread() const { return std::string_view(in).substr(begin); }
};

// A list of connections in the order they joined it; the front is the oldest.
struct ConnList {
  Conn* head = nullptr;
  Conn* tail = nullptr;
  size_t size = 0;

  void pushBack(Conn* c) {
    c->list = this;
    c->prev = tail;
    c->next = nullptr;
    (tail ? tail->next : head) = c;
    tail = c;
    ++size;
  }
  void remove(Conn* c) {
    (c->prev ? c->prev->next : head) = c->next;
    (c->next ? c->next->prev : tail) = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
    --size;
  }
};

struct Shared {
  Handler handler;
  ServerLimits limits;
  ServerStats* stats;
  size_t loops;
  DescriptorReserve reserve{limits.reservedDescriptors};
};

// Everything one loop knows of its connections; touched by that loop's thread alone.
struct LoopState {
  loop::Loop* loop = nullptr;
  Shared* shared = nullptr;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  ConnList idle;
  ConnList partial;
  size_t headBytes = 0; // charged by the partial list
  loop::TimerId headTimer = 0;
  Clock::time_point headTimerAt;
  std::vector<char> scratch = std::vector<char>(kReadStep);

  size_t budget() const { return shared->limits.partialHeadBudget / shared->loops; }
  void count(std::atomic<uint64_t> ServerStats::*field, int64_t delta) {
    if (shared->stats)
      (shared->stats->*field).fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }

  void adopt(int fd);
  void closeNow(Conn* c);
  void evictIdle(size_t count);

  // The states' functions. Each returns after arranging the next event it waits for, or
  // after the connection was closed (then c is gone).
  void onEvent(Conn* c, uint32_t events);
  void advance(Conn* c);
  bool flushAnswers(Conn* c);
  bool skipBody(Conn* c);
  bool readMore(Conn* c);
  void handle(Conn* c, ParsedRequest& req, size_t headBytes);
  void startClosing(Conn* c);
  void onLingerReadable(Conn* c);

  // Moves c to state s and onto the list of that state. False when c had to be closed (its
  // head did not fit in the budget).
  [[nodiscard]] bool setState(Conn* c, Conn::State s);
  void want(Conn* c, uint32_t events);
  void leaveList(Conn* c);
  [[nodiscard]] bool chargeHead(Conn* c);
  void armHeadTimer();
  void onHeadTimer();
  void releaseInput(Conn* c);
};

void LoopState::adopt(int fd) {
  auto owned = std::make_unique<Conn>();
  Conn* c = owned.get();
  c->fd = fd;
  c->home = this;
  base::Status added = loop->addFile(fd, loop::kReadable, [this, c](uint32_t ev) { onEvent(c, ev); });
  if (!added) {
    ::close(fd);
    return;
  }
  conns.emplace(fd, std::move(owned));
  count(&ServerStats::open, 1);
  c->state = Conn::State::handling; // so that idle is entered, list and all
  (void)setState(c, Conn::State::idle);
}

void LoopState::leaveList(Conn* c) {
  if (c->list)
    c->list->remove(c);
  if (c->charged) {
    headBytes -= c->charged;
    count(&ServerStats::partialHeadBytes, -static_cast<int64_t>(c->charged));
    c->charged = 0;
  }
}

bool LoopState::setState(Conn* c, Conn::State s) {
  // A head that grew is younger again: it goes to the back of the partial list and its
  // buffer is charged anew.
  bool refresh = s == Conn::State::readingHead;
  if (c->state == s && !refresh)
    return true;
  leaveList(c);
  c->state = s;
  c->since = Clock::now();
  if (s == Conn::State::idle) {
    idle.pushBack(c);
  } else if (s == Conn::State::readingHead) {
    partial.pushBack(c);
    if (!chargeHead(c))
      return false;
    armHeadTimer();
  }
  return true;
}

void LoopState::want(Conn* c, uint32_t events) {
  if (c->interest == events)
    return;
  c->interest = events;
  (void)loop->setEvents(c->fd, events);
}

void LoopState::closeNow(Conn* c) {
  leaveList(c);
  loop->removeFile(c->fd);
  if (c->lingerTimer)
    loop->cancelTimer(c->lingerTimer);
  ::close(c->fd);
  count(&ServerStats::open, -1);
  conns.erase(c->fd); // c is gone from here on
}

void LoopState::evictIdle(size_t n) {
  while (n-- > 0 && idle.head) {
    count(&ServerStats::idleEvictions, 1);
    closeNow(idle.head);
  }
}

// The memory of a connection's input is given back whenever it holds nothing, so that an
// idle connection costs its record and its descriptor alone.
void LoopState::releaseInput(Conn* c) {
  if (c->begin == c->in.size()) {
    std::string().swap(c->in);
    c->begin = 0;
  } else if (c->begin > 0 && (c->begin >= c->in.size() / 2 || c->in.capacity() > 65536)) {
    c->in.erase(0, c->begin);
    c->begin = 0;
    if (c->in.capacity() > 65536 && c->in.size() <= 4096)
      c->in.shrink_to_fit();
  }
}

// Counts the bytes of c's incomplete head against the budget (its buffer holds at most about
// twice that); closes the connections whose incomplete heads are oldest until the budget holds
// again. A head that alone exceeds the loop's share of the budget closes its own connection.
bool LoopState::chargeHead(Conn* c) {
  size_t now = c->unread().size();
  headBytes += now;
  count(&ServerStats::partialHeadBytes, static_cast<int64_t>(now));
  c->charged = now;
  while (headBytes > budget() && partial.head) {
    Conn* victim = partial.head;
    count(&ServerStats::budgetEvictions, 1);
    closeNow(victim);
    if (victim == c)
      return false;
  }
  return true;
}

void LoopState::armHeadTimer() {
  if (!partial.head)
    return;
  Clock::time_point due = partial.head->since + shared->limits.partialHeadTimeout;
  if (headTimer) {
    if (headTimerAt <= due)
      return; // fires no later than needed; it re-arms for what is left
    loop->cancelTimer(headTimer);
  }
  headTimerAt = due;
  headTimer = loop->addTimer(due, [this] { onHeadTimer(); });
}

void LoopState::onHeadTimer() {
  headTimer = 0;
  Clock::time_point now = Clock::now();
  while (partial.head && partial.head->since + shared->limits.partialHeadTimeout <= now) {
    count(&ServerStats::partialTimeouts, 1);
    closeNow(partial.head);
  }
  armHeadTimer();
}

void LoopState::onEvent(Conn* c, uint32_t events) {
  if (c->state == Conn::State::closing)
    return onLingerReadable(c);
  if (events & (loop::kReadable | loop::kError))
    c->drained = false; // the loop says there is input (or an error to read)
  advance(c);
}

// Reads what the peer sent next into c->in. False when the connection was closed (end of
// stream or a read failure) or when nothing has come yet (then it waits for readability).
bool LoopState::readMore(Conn* c) {
  if (c->drained) {
    c->drained = false;
    want(c, loop::kReadable);
    return false;
  }
  ssize_t n;
  do {
    n = ::read(c->fd, scratch.data(), scratch.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    want(c, loop::kReadable);
    return false;
  }
  if (n <= 0) { // the peer ended or broke the connection: no answer
    closeNow(c);
    return false;
  }
  releaseInput(c);
  c->in.append(scratch.data(), static_cast<size_t>(n));
  c->drained = static_cast<size_t>(n) < scratch.size();
  return true;
}

// Sends what is queued. False when the connection now waits for room (or was closed).
bool LoopState::flushAnswers(Conn* c) {
  switch (c->out.drain(c->fd)) {
  case OutputQueue::Drain::done:
    return true;
  case OutputQueue::Drain::blocked:
    (void)setState(c, Conn::State::answering);
    want(c, loop::kWritable);
    return false;
  case OutputQueue::Drain::failed:
    closeNow(c);
    return false;
  }
  return false;
}

// Drops the body of the request just answered. False when more input is awaited (or the
// connection was closed: a broken body, or one longer than its limit).
bool LoopState::skipBody(Conn* c) {
  for (;;) {
    std::string_view avail = c->unread();
    if (c->body.kind == BodyFraming::Kind::length) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c->bodyLeft, avail.size()));
      c->begin += take;
      c->bodyLeft -= take;
      if (c->bodyLeft == 0)
        break;
    } else {
      size_t used = 0;
      ChunkedSkipper::Status s = c->skipper.feed(avail, used);
      c->begin += used;
      c->skipped += used;
      if (c->skipped > c->skipLimit || s == ChunkedSkipper::Status::malformed) {
        startClosing(c);
        return false;
      }
      if (s == ChunkedSkipper::Status::done)
        break;
    }
    if (!setState(c, Conn::State::discarding) || !readMore(c))
      return false;
  }
  c->body = BodyFraming{};
  return true;
}

void LoopState::advance(Conn* c) {
  for (;;) {
    if (!c->out.empty() && !flushAnswers(c))
      return;
    if (c->closeAfterAnswer)
      return startClosing(c);
    if (c->body.kind != BodyFraming::Kind::none && !skipBody(c))
      return;
    want(c, loop::kReadable);

    ParsedRequest req;
    size_t headBytes = 0;
    RequestError error;
    RequestReader::Status s = c->reader.read(c->unread(), req, headBytes, error);
    if (s == RequestReader::Status::malformed) {
      std::string answer = errorAnswer(error);
      std::string_view part = answer;
      c->out.sendBytes(&part, 1, false);
      c->closeAfterAnswer = true;
      (void)setState(c, Conn::State::answering);
      continue;
    }
    if (s == RequestReader::Status::complete) {
      handle(c, req, headBytes);
      return;
    }
    // Incomplete: wait for more, as an idle connection when nothing of a head has come.
    releaseInput(c);
    bool empty = c->unread().empty();
    if (!setState(c, empty ? Conn::State::idle : Conn::State::readingHead) || !readMore(c))
      return;
  }
}

// Runs the handler for one request and arranges what follows: the next request, the body to
// skip, the close, or nothing when the handler took the connection over.
void LoopState::handle(Conn* c, ParsedRequest& req, size_t headBytes) {
  (void)setState(c, Conn::State::handling);
  c->begin += headBytes;
  const Request& r = req.request;
  // OPTIONS * is answered without a route; only a short body is worth reading past.
  uint64_t discardLimit = (r.method == "OPTIONS" && r.target == "*") ? 4096 : kMaxDiscardBytes;
  bool bodyPending = req.body.kind != BodyFraming::Kind::none;
  bool mustClose = req.closeAfter ||
                   // The peer may hold its body back until told to continue, which the server
                   // never does; the connection cannot tell its body from the next request.
                   (req.expectsContinue && bodyPending) ||
                   (req.body.kind == BodyFraming::Kind::length && req.body.length > discardLimit);
  // One pointer for the hand-over, so that making it costs no allocation per request.
  struct Handover {
    LoopState* state;
    Conn* conn;
    bool taken = false;
  } handover{this, c};
  SocketResponse w(
      c->out, req, mustClose,
      [h = &handover] {
        h->taken = true;
        h->state->leaveList(h->conn);
        h->state->loop->removeFile(h->conn->fd);
        return Connection{h->conn->fd, std::string(h->conn->unread()), h->state->loop};
      },
      &shared->reserve);
  shared->handler(w, r);
  if (handover.taken) {
    // The connection is the handler's now: the record goes, the descriptor stays open.
    count(&ServerStats::open, -1);
    conns.erase(c->fd);
    return;
  }
  bool keep = w.finish();
  c->out.endAnswer();
  if (w.failed())
    return closeNow(c);
  if (!keep) {
    c->closeAfterAnswer = true;
  } else if (bodyPending) {
    c->body = req.body;
    c->bodyLeft = req.body.length;
    c->skipper = ChunkedSkipper{};
    c->skipped = 0;
    c->skipLimit = discardLimit;
    if (req.body.kind == BodyFraming::Kind::length && req.body.length > discardLimit)
      c->closeAfterAnswer = true;
  }
  (void)setState(c, Conn::State::answering);
  advance(c);
}

// Closes after a last answer without losing it: closing a socket that still has unread input
// makes the kernel send a reset, which can destroy the answer before the peer reads it. So the
// sending side is shut first and the peer's remaining bytes are read and dropped, within the
// linger's bounds.
void LoopState::startClosing(Conn* c) {
  (void)setState(c, Conn::State::closing);
  ::shutdown(c->fd, SHUT_WR);
  std::string().swap(c->in);
  c->begin = 0;
  c->dropped = 0;
  want(c, loop::kReadable);
  c->lingerTimer = loop->addTimer(Clock::now() + shared->limits.lingerTime, [this, c] {
    c->lingerTimer = 0;
    closeNow(c);
  });
}

void LoopState::onLingerReadable(Conn* c) {
  ssize_t n;
  do {
    n = ::read(c->fd, scratch.data(), scratch.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (n <= 0)
    return closeNow(c);
  c->dropped += static_cast<size_t>(n);
  if (c->dropped >= shared->limits.lingerBytes)
    closeNow(c);
}

int setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

void serveOnLoops(Listener listener, Handler handler, loop::LoopPool& pool, ServerLimits limits,
                  ServerStats* stats) {
  base::ignoreSigpipe();
  // Lives as long as the process: the loops keep pointers into it and there is no shutdown.
  auto* shared = new Shared{std::move(handler), limits, stats, pool.size()};
  std::vector<LoopState*> states;
  for (size_t i = 0; i < pool.size(); ++i) {
    auto* s = new LoopState;
    s->loop = &pool.at(i);
    s->shared = shared;
    states.push_back(s);
  }
  auto stateOf = [&](loop::Loop& l) {
    for (LoopState* s : states)
      if (s->loop == &l)
        return s;
    return states[0];
  };

  // Accepting goes through the reserve, under its lock, which must never wait for a peer: the
  // thread waits in poll instead.
  int listenFlags = ::fcntl(listener.fd(), F_GETFL);
  if (listenFlags < 0 || ::fcntl(listener.fd(), F_SETFL, listenFlags | O_NONBLOCK) < 0)
    base::logFatal("HTTP server error: " + base::sysErrorText("fcntl", listener.address(), errno));

  AcceptBackoff backoff;
  for (;;) {
    int fd = shared->reserve.accept(listener.fd(), SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{listener.fd(), POLLIN, 0};
      (void)::poll(&waiting, 1, -1);
      continue;
    }
    if (fd < 0) {
      int err = errno;
      std::string text = base::sysErrorText("accept tcp", listener.address(), err);
      if (!isPassingAcceptError(err))
        base::logFatal("HTTP server error: " + text);
      std::chrono::milliseconds pause = backoff.fail();
      base::logLine("http: Accept error: " + text + "; retrying in " + formatPause(pause));
      if (err == EMFILE || err == ENFILE) {
        // The table is full: the idle keep-alive connections that have waited longest make
        // room, so that a new user is not shut out by peers that only hold a connection.
        for (LoopState* s : states)
          s->loop->post([s, n = limits.idleEvictionBatch] { s->evictIdle(n); });
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    backoff.reset();
    // Failures here leave a connection that still works, only without the tuning.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    if (stats)
      stats->accepted.fetch_add(1, std::memory_order_relaxed);
    LoopState* s = stateOf(pool.pick());
    s->loop->post([s, fd] { s->adopt(fd); });
  }
}

} // namespace http
