#include "http/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "http/event_server.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), port_(other.port_), address_(std::move(other.address_)) {
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    address_ = std::move(other.address_);
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0)
    ::close(fd_);
}

namespace {

// The port number of port text, or an Error in the listen failure's form.
base::Result<int> resolvePort(std::string_view port) {
  if (port.empty())
    return 0;
  std::string_view digits = port[0] == '+' ? port.substr(1) : port;
  bool decimal = !digits.empty();
  for (char c : digits)
    decimal = decimal && c >= '0' && c <= '9';
  if (decimal) {
    long value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      if (value > 65535)
        return base::Error{"listen tcp: address " + std::string(port) + ": invalid port"};
    }
    return static_cast<int>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (name.find('\0') == std::string::npos &&
      getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  return base::Error{"listen tcp: lookup tcp/" + name + ": unknown port"};
}

int setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// Reads from the socket into the connection's buffer and hands out views of what has not
// been consumed yet.
class ConnectionInput {
public:
  explicit ConnectionInput(int fd) : fd_(fd) {}

  std::string_view unread() const { return std::string_view(buf_).substr(begin_); }
  void consume(size_t n) { begin_ += n; }
  std::string takeAll() {
    // The bytes stay where they are: the request being handled reads its fields from them.
    std::string rest = buf_.substr(begin_);
    begin_ = buf_.size();
    return rest;
  }

  // Appends what the peer sends next. False at end of stream or on a read failure.
  bool readMore() {
    if (begin_ > 0 && (begin_ == buf_.size() || begin_ >= buf_.size() / 2)) {
      buf_.erase(0, begin_);
      begin_ = 0;
    }
    // A growing head is read in larger steps so that a big request costs few system calls.
    size_t step = std::min<size_t>(std::max<size_t>(4096, buf_.size()), 65536);
    size_t old = buf_.size();
    buf_.resize(old + step);
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + old, step);
      if (n < 0 && errno == EINTR)
        continue;
      buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      return n > 0;
    }
  }

  // Gives back memory a large request made the buffer take, once it holds little.
  void trim() {
    if (buf_.capacity() > 65536 && buf_.size() - begin_ <= 4096) {
      buf_.erase(0, begin_);
      begin_ = 0;
      buf_.shrink_to_fit();
    }
  }

private:
  int fd_;
  std::string buf_;
  size_t begin_ = 0;
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes after a last answer without losing it: closing a socket that still has unread input
// makes the kernel send a reset, which can destroy the answer before the peer reads it. So the
// write side is shut first and the peer's remaining bytes are read and dropped, for at most
// 500 ms and 256 KiB.
void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  size_t dropped = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (dropped < 256 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Reads and drops the rest of a request's body. False when the body is broken, longer than
// limit, or the peer went away before its end.
bool discardBody(ConnectionInput& in, const BodyFraming& body, uint64_t limit) {
  if (body.kind == BodyFraming::Kind::none)
    return true;
  if (body.kind == BodyFraming::Kind::length) {
    if (body.length > limit)
      return false;
    uint64_t left = body.length;
    for (;;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, in.unread().size()));
      in.consume(take);
      left -= take;
      if (left == 0)
        return true;
      if (!in.readMore())
        return false;
    }
  }
  ChunkedSkipper skipper;
  uint64_t total = 0;
  for (;;) {
    size_t used = 0;
    ChunkedSkipper::Status s = skipper.feed(in.unread(), used);
    in.consume(used);
    total += used;
    if (total > limit || s == ChunkedSkipper::Status::malformed)
      return false;
    if (s == ChunkedSkipper::Status::done)
      return true;
    if (!in.readMore())
      return false;
  }
}

} // namespace

base::Result<Listener> listen(std::string_view port) {
  base::Result<int> number = resolvePort(port);
  if (!number)
    return number.error();
  std::string where = "listen tcp :" + std::to_string(number.value());
  auto fail = [&](std::string_view call, int err, int fd) {
    if (fd >= 0)
      ::close(fd);
    return base::Error{where + ": " + std::string(call) + ": " + base::errnoText(err)};
  };

  // One dual-stack IPv6 socket takes IPv4 and IPv6 alike; a host without IPv6 (no support,
  // or IPv6 turned off so that binding its any-address fails) gets an IPv4 socket.
  for (int family : {AF_INET6, AF_INET}) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
        continue;
      return fail("socket", errno, -1);
    }
    if (family == AF_INET6 && setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
      ::close(fd);
      continue;
    }
    if (setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
      return fail("setsockopt", errno, fd);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(number.value()));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(number.value()));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      if (family == AF_INET6 && errno == EADDRNOTAVAIL) {
        ::close(fd);
        continue;
      }
      return fail("bind", errno, fd);
    }
    if (::listen(fd, SOMAXCONN) != 0)
      return fail("listen", errno, fd);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
      return fail("getsockname", errno, fd);
    int actual = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::string address = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(actual);
    return Listener(fd, actual, std::move(address));
  }
  return base::Error{where + ": socket: " + base::errnoText(EAFNOSUPPORT)};
}

bool isPassingAcceptError(int err) {
  switch (err) {
  case EMFILE:
  case ENFILE:
  case EINTR:
  case ECONNABORTED:
  case ENOBUFS:
  case ENOMEM:
  case EAGAIN:
  case EPROTO:
  case EPERM: // a firewall rule refused the connection
  case ETIMEDOUT:
  case ECONNRESET:
  // Errors of the pending connection that Linux passes on through accept().
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
    return true;
  default:
    return false;
  }
}

std::chrono::milliseconds AcceptBackoff::fail() {
  using std::chrono::milliseconds;
  pause_ = pause_.count() == 0 ? milliseconds(5) : std::min(pause_ * 2, milliseconds(1000));
  return pause_;
}

std::string formatPause(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0 && pause.count() != 0)
    return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

void serveConnection(int fd, const Handler& handler) {
  ConnectionInput in(fd);
  for (;;) {
    RequestReader reader;
    ParsedRequest req;
    size_t headBytes = 0;
    RequestError error;
    for (;;) {
      RequestReader::Status s = reader.read(in.unread(), req, headBytes, error);
      if (s == RequestReader::Status::complete)
        break;
      if (s == RequestReader::Status::malformed) {
        if (sendAll(fd, errorAnswer(error)))
          closeGently(fd);
        else
          ::close(fd);
        return;
      }
      if (!in.readMore()) { // the peer ended or broke the connection: no answer
        ::close(fd);
        return;
      }
    }
    in.consume(headBytes);

    const Request& r = req.request;
    // OPTIONS * is answered without a route; only a short body is worth reading past.
    uint64_t discardLimit = (r.method == "OPTIONS" && r.target == "*") ? 4096 : kMaxDiscardBytes;
    bool bodyPending = req.body.kind != BodyFraming::Kind::none;
    bool mustClose = req.closeAfter ||
                     // The peer may hold its body back until told to continue, which the
                     // server never does; the connection cannot tell its body from the next
                     // request.
                     (req.expectsContinue && bodyPending) ||
                     (req.body.kind == BodyFraming::Kind::length && req.body.length > discardLimit);
    BlockingOutput out(fd);
    SocketResponse w(out, req, mustClose, [fd, &in] { return Connection{fd, in.takeAll()}; });
    handler(w, r);
    if (w.takenOver())
      return;
    bool keep = w.finish();
    if (w.failed()) {
      ::close(fd);
      return;
    }
    if (!keep || !discardBody(in, req.body, discardLimit)) {
      closeGently(fd);
      return;
    }
    in.trim();
  }
}

void serve(Listener listener, Handler handler) {
  base::Result<std::unique_ptr<loop::LoopPool>> pool =
      loop::LoopPool::create(loop::defaultLoopCount());
  if (!pool)
    base::logFatal("HTTP server error: " + pool.error().text);
  // The pool lives as long as the process: there is no shutdown.
  serveOnLoops(std::move(listener), std::move(handler), *pool.value().release());
}

void listenAndServeRoutes(std::string port, Router router, loop::LoopPool& pool) {
  base::logLine("Server starting on " + port);
  base::Result<Listener> listener = listen(port);
  if (!listener)
    base::logFatal("HTTP server error: " + listener.error().text);
  serveOnLoops(std::move(listener).value(),
               [router = std::move(router)](ResponseWriter& w, const Request& r) { router.serve(w, r); },
               pool);
}

} // namespace http
