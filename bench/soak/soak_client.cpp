// Soak client: WebSocket clients of a running gateway on one epoll loop. `stay` clients stay
// connected for the whole run and are checked for gaps in the seq field of sensor-sim's
// values; `churn` more come and go, `step` of them leaving and as many joining every `every`
// seconds. It prints a line every `report` seconds and a summary with a verdict at the end.
// Used by scripts/soak.sh; also gives the values a fault costs (`--malformed-every N` tells it
// which seq numbers sensor-sim made malformed, so they do not count as lost).
//
// Usage: soak_client --port P --seconds S [--stay N] [--churn N] [--step N] [--every S]
//                    [--report S] [--malformed-every N]
// Exit status 0 when no stayer missed a good value and none was dropped, 1 otherwise.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
  int port = 0;
  double seconds = 60;
  int stay = 20;
  int churn = 180;
  int step = 20;
  double every = 5;
  double report = 10;
  int64_t malformedEvery = 0;
};

struct Conn {
  int fd = -1;
  bool stayer = false;
  bool upgraded = false;
  bool closed = false; // the server closed it (close frame or end of stream)
  std::string in;
  std::string message;
  int64_t firstSeq = -1;
  int64_t lastSeq = -1;
  uint64_t received = 0;
  uint64_t lost = 0;       // good seq numbers skipped
  uint64_t disordered = 0; // seq not above the one before
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Good values (not made malformed) strictly between a and b.
uint64_t goodBetween(int64_t a, int64_t b, int64_t every) {
  if (b <= a + 1)
    return 0;
  uint64_t all = static_cast<uint64_t>(b - a - 1);
  if (every <= 0)
    return all;
  uint64_t bad = static_cast<uint64_t>((b - 1) / every - a / every);
  return all - bad;
}

class Soak {
public:
  explicit Soak(Options o) : o_(o), ep_(epoll_create1(EPOLL_CLOEXEC)) {}

  // Connects and sends the handshake; the answer is read on the loop.
  bool open(bool stayer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o_.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0)
        close(fd);
      ++failedOpens_;
      return false;
    }
    std::string req = "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_.port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                      "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      close(fd);
      ++failedOpens_;
      return false;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->stayer = stayer;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    if (stayer)
      stayers_.push_back(std::move(c));
    else
      churners_.push_back(std::move(c));
    return true;
  }

  int run() {
    for (int i = 0; i < o_.stay; ++i)
      open(true);
    for (int i = 0; i < o_.churn; ++i)
      open(false);
    const double start = now();
    double nextChurn = start + o_.every, nextReport = start + o_.report;
    std::printf("%8s %10s %8s %8s %8s %8s\n", "seconds", "messages", "clients", "lost", "dropped",
                "churned");
    std::fflush(stdout);
    epoll_event events[64];
    for (;;) {
      double t = now();
      if (t - start >= o_.seconds)
        break;
      if (o_.churn > 0 && o_.step > 0 && t >= nextChurn) {
        nextChurn += o_.every;
        for (int i = 0; i < o_.step && !churners_.empty(); ++i) {
          close(churners_.front()->fd);
          churners_.pop_front();
          ++churned_;
        }
        for (int i = 0; i < o_.step; ++i)
          open(false);
      }
      if (t >= nextReport) {
        nextReport += o_.report;
        reportLine(t - start);
      }
      int n = epoll_wait(ep_, events, 64, 100);
      for (int i = 0; i < n; ++i)
        readFrom(*static_cast<Conn*>(events[i].data.ptr));
    }
    reportLine(now() - start);
    return summary();
  }

private:
  void reportLine(double t) {
    uint64_t lost = 0, dropped = 0;
    for (auto& c : stayers_) {
      lost += c->lost;
      dropped += c->closed;
    }
    std::printf("%8.0f %10" PRIu64 " %8zu %8" PRIu64 " %8" PRIu64 " %8" PRIu64 "\n", t, messages_,
                stayers_.size() + churners_.size(), lost, dropped, churned_);
    std::fflush(stdout);
  }

  int summary() {
    uint64_t lost = 0, disordered = 0, dropped = 0, received = 0;
    for (auto& c : stayers_) {
      lost += c->lost;
      disordered += c->disordered;
      dropped += c->closed;
      received += c->received;
    }
    std::printf("stayers: %zu, messages each %" PRIu64 " on average, good values lost %" PRIu64
                ", out of order %" PRIu64 ", dropped by the server %" PRIu64 "\n",
                stayers_.size(), stayers_.empty() ? 0 : received / stayers_.size(), lost,
                disordered, dropped);
    std::printf("churned: %" PRIu64 " clients left and as many joined; failed opens %" PRIu64 "\n",
                churned_, failedOpens_);
    bool ok = lost == 0 && disordered == 0 && dropped == 0 && failedOpens_ == 0;
    std::printf("client verdict: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }

  void readFrom(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        break;
      c.closed = true; // end of stream or an error
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      break;
    }
    parse(c);
  }

  void parse(Conn& c) {
    size_t p = 0;
    if (!c.upgraded) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos)
        return;
      if (c.in.rfind("HTTP/1.1 101 ", 0) != 0) {
        ++failedOpens_;
        c.closed = true;
        return;
      }
      c.upgraded = true;
      p = end + 4;
    }
    for (;;) {
      if (c.in.size() - p < 2)
        break;
      auto b0 = static_cast<uint8_t>(c.in[p]), b1 = static_cast<uint8_t>(c.in[p + 1]);
      uint64_t len = b1 & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (c.in.size() - p < 4)
          break;
        len = (uint64_t(uint8_t(c.in[p + 2])) << 8) | uint8_t(c.in[p + 3]);
        head = 4;
      } else if (len == 127) {
        if (c.in.size() - p < 10)
          break;
        len = 0;
        for (int i = 0; i < 8; ++i)
          len = (len << 8) | uint8_t(c.in[p + 2 + static_cast<size_t>(i)]);
        head = 10;
      }
      if (c.in.size() - p - head < len)
        break;
      std::string_view payload(c.in.data() + p + head, len);
      p += head + len;
      if ((b0 & 0x0F) == 8) {
        c.closed = true;
        continue;
      }
      c.message.append(payload);
      if (b0 & 0x80) {
        onMessage(c, c.message);
        c.message.clear();
      }
    }
    c.in.erase(0, p);
  }

  void onMessage(Conn& c, std::string_view m) {
    ++messages_;
    ++c.received;
    size_t at = m.find("\"seq\":");
    if (at == std::string_view::npos)
      return;
    int64_t seq = std::strtoll(m.data() + at + 6, nullptr, 10);
    if (c.firstSeq < 0)
      c.firstSeq = seq;
    else if (seq <= c.lastSeq)
      ++c.disordered;
    else
      c.lost += goodBetween(c.lastSeq, seq, o_.malformedEvery);
    c.lastSeq = seq;
  }

  Options o_;
  int ep_;
  std::vector<std::unique_ptr<Conn>> stayers_;
  std::deque<std::unique_ptr<Conn>> churners_;
  uint64_t messages_ = 0;
  uint64_t churned_ = 0;
  uint64_t failedOpens_ = 0;
};

[[noreturn]] void usage() {
  std::fputs("Usage: soak_client --port P --seconds S [--stay N] [--churn N] [--step N] "
             "[--every S] [--report S] [--malformed-every N]\n",
             stderr);
  std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      usage();
    const char* v = argv[++i];
    if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--seconds")
      o.seconds = std::atof(v);
    else if (a == "--stay")
      o.stay = std::atoi(v);
    else if (a == "--churn")
      o.churn = std::atoi(v);
    else if (a == "--step")
      o.step = std::atoi(v);
    else if (a == "--every")
      o.every = std::atof(v);
    else if (a == "--report")
      o.report = std::atof(v);
    else if (a == "--malformed-every")
      o.malformedEvery = std::atoll(v);
    else
      usage();
  }
  if (o.port <= 0 || o.seconds <= 0)
    usage();
  return Soak(o).run();
}
