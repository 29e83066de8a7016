// The gateway binary under many WebSocket clients at once, fed from a FIFO: every client gets
// every value in order, a stalled client is dropped without costing the others anything, a
// vanished client is cleaned up at once, clients come and go while values stream, and the
// peer's control frames are answered.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using namespace e2e;

const std::string kBinary = IONRELAY_BINARY_DIR "/bin/ionrelay";

// Raises this process's soft limit on open files (the gateway inherits it) to hold `want`
// descriptors; returns how many it may hold.
size_t raiseFdLimit(size_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min<rlim_t>(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

// The gateway on a FIFO in a temporary directory; values are written as Ion text lines.
class Gateway {
public:
  Gateway() {
    fifo_ = dir_.file("sensor");
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    mkdir(dir_.file("public").c_str(), 0755);
    process_ = std::make_unique<Process>(std::vector<std::string>{kBinary},
                                         std::map<std::string, std::optional<std::string>>{
                                             {"SENSOR_DEVICE_FILE", fifo_}, {"PORT", "0"}},
                                         dir_.path());
    EXPECT_TRUE(process_->waitForStderr("Server starting on 0\n"));
    port_ = process_->listeningPort().value_or(-1);
  }
  ~Gateway() {
    if (writer_ >= 0)
      close(writer_);
  }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  void send(const std::string& bytes) {
    signal(SIGPIPE, SIG_IGN);
    if (writer_ < 0)
      writer_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
    ASSERT_EQ(write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Values first..last, one Ion integer per line.
  void sendRange(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i)
      text += std::to_string(i) + "\n";
    send(text);
  }
  // The gateway's open sockets: the listening one and one per connection. Other descriptors
  // are left out, because a sanitizer's runtime may hold one open for a moment at any time.
  size_t openSockets() const {
    size_t n = 0;
    forEachFd([&](const std::string&, const std::string& target) {
      n += target.starts_with("socket:");
    });
    return n;
  }
  // The gateway's open descriptors and what each refers to, for failure messages.
  std::string fdList() const {
    std::string out;
    forEachFd([&](const std::string& fd, const std::string& target) {
      out += fd + " -> " + (target.empty() ? "?" : target) + "\n";
    });
    return out;
  }

private:
  // Calls f with each open descriptor's number and target (empty when it closed meanwhile).
  template <typename F> void forEachFd(F f) const {
    std::string dir = "/proc/" + std::to_string(pid()) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
          continue;
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        f(std::string(e->d_name), n > 0 ? std::string(target, static_cast<size_t>(n)) : "");
      }
      closedir(d);
    }
  }
  TempDir dir_;
  std::string fifo_;
  std::unique_ptr<Process> process_;
  int port_ = -1;
  int writer_ = -1;
};

// A frame as a client sends it: masked (unless told otherwise).
std::string clientFrame(uint8_t b0, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size())); // payloads <= 125
  const char key[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  if (masked)
    f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// One WebSocket client: its socket, the bytes read but not yet parsed, and what it got.
struct Client {
  int fd = -1;
  std::string buf;
  std::vector<std::string> messages; // whole text messages, frames joined
  std::vector<std::string> control;  // control frames: opcode byte as hex, then the payload
  std::string partial;
  bool ended = false; // end of stream or reset
  // Longer messages are kept as their first keepBytes bytes, "#" and their length.
  size_t keepBytes = SIZE_MAX;

  ~Client() {
    if (fd >= 0)
      close(fd);
  }
  // Parses every whole frame in buf.
  void parse() {
    size_t at = 0;
    for (;;) {
      size_t left = buf.size() - at;
      if (left < 2)
        break;
      auto b0 = static_cast<uint8_t>(buf[at]), b1 = static_cast<uint8_t>(buf[at + 1]);
      EXPECT_EQ(b1 & 0x80, 0) << "the server never masks";
      uint64_t len = b1 & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (left < 4)
          break;
        len = (uint64_t(uint8_t(buf[at + 2])) << 8) | uint8_t(buf[at + 3]);
        head = 4;
      } else if (len == 127) {
        if (left < 10)
          break;
        len = 0;
        for (size_t i = 2; i < 10; ++i)
          len = (len << 8) | uint8_t(buf[at + i]);
        head = 10;
      }
      if (left < head + len)
        break;
      std::string payload = buf.substr(at + head, len);
      at += head + len;
      uint8_t op = b0 & 0x0F;
      if (op >= 8) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", b0);
        control.push_back(hex + payload);
        continue;
      }
      partial += payload;
      if (b0 & 0x80) {
        if (partial.size() > keepBytes)
          partial = partial.substr(0, keepBytes) + "#" + std::to_string(partial.size());
        messages.push_back(std::exchange(partial, {}));
      }
    }
    buf.erase(0, at);
  }
  // Reads what is there without waiting.
  void readAvailable() {
    char tmp[65536];
    for (;;) {
      ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR))
        ended = true;
      break;
    }
    parse();
  }
};

// Opens a WebSocket at /file (the 101 read whole). A narrow client shrinks its receive
// buffer and its segment size before connecting: on loopback the gateway's send buffer would
// otherwise grow to megabytes, all of which a stalled client must fill before its queue does.
std::unique_ptr<Client> openClient(int port, bool narrow = false) {
  auto c = std::make_unique<Client>();
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (narrow) {
    int rcvbuf = 4096, mss = 536;
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(c->fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(sendAll(c->fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string rest;
  std::string header = readHeader(c->fd, rest);
  EXPECT_EQ(header.rfind("HTTP/1.1 101 ", 0), 0u) << header;
  c->buf = rest;
  return c;
}

// Polls the clients (all of them, or those in `which`) until done() holds or the limit passes.
template <class Done>
bool pollUntil(std::vector<std::unique_ptr<Client>>& clients, Done done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i]->fd, &ev);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = done();
  std::vector<epoll_event> ready(256);
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int i = 0; i < n; ++i) {
      Client& c = *clients[ready[i].data.u64];
      c.readAvailable();
      if (c.ended)
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    ok = done();
  }
  close(ep);
  return ok;
}

// Sends marker values (0) until every client has one: from then on each is registered and
// gets every later value. Leaves every client's message list empty.
void waitRegistered(Gateway& g, std::vector<std::unique_ptr<Client>>& clients) {
  bool all = false;
  for (int attempt = 0; attempt < 200 && !all; ++attempt) {
    g.send("0\n");
    all = pollUntil(
        clients,
        [&] {
          return std::all_of(clients.begin(), clients.end(),
                             [](auto& c) { return !c->messages.empty(); });
        },
        std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(all) << "not every client was registered";
  // Markers still on their way are told apart from the values (all > 0) when checking.
  for (auto& c : clients)
    c->messages.clear();
}

// The values a client got, markers (0) that trailed the registration left out.
std::vector<int> valuesOf(const Client& c) {
  std::vector<int> out;
  for (const std::string& m : c.messages)
    if (m != "0\n")
      out.push_back(std::stoi(m));
  return out;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i)
    out.push_back(i);
  return out;
}

TEST(Fanout, AThousandClientsEachGetEveryValueInOrder) {
  size_t clientsWanted = 1000;
  size_t limit = raiseFdLimit(2 * clientsWanted + 200);
  if (limit < 2 * clientsWanted + 200) {
    // Each client costs a descriptor here and one in the gateway.
    clientsWanted = (limit - 200) / 2;
    std::printf("fd limit %zu: testing %zu clients instead of 1000\n", limit, clientsWanted);
  }
  Gateway g;
  ASSERT_GT(g.port(), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < clientsWanted; ++i)
    clients.push_back(openClient(g.port()));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, clients));
  // In chunks, so that no queue can fill while this one thread reads for all the clients.
  const int kChunk = 50, kValues = 200;
  for (int first = 1; first <= kValues; first += kChunk) {
    g.sendRange(first, first + kChunk - 1);
    ASSERT_TRUE(pollUntil(clients, [&] {
      return std::all_of(clients.begin(), clients.end(), [&](auto& c) {
        std::vector<int> v = valuesOf(*c);
        return !v.empty() && v.back() == first + kChunk - 1;
      });
    }));
  }
  for (auto& c : clients) {
    ASSERT_EQ(valuesOf(*c), range(1, kValues));
    EXPECT_TRUE(c->control.empty());
    EXPECT_FALSE(c->ended);
  }
}

// One client that never reads among 200: it is dropped once its queue is full, the other 199
// lose nothing, and when it reads at last it finds the values up to its drop, in order, then
// the close frame and the end of the connection.
TEST(Fanout, AStalledClientIsDroppedWhileTheOthersLoseNothing) {
  raiseFdLimit(1000);
  Gateway g;
  ASSERT_GT(g.port(), 0);
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 199; ++i)
    others.push_back(openClient(g.port()));
  std::vector<std::unique_ptr<Client>> stalledOnly;
  stalledOnly.push_back(openClient(g.port(), true));
  // Registered like the others, before it stops reading.
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, stalledOnly));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, others));
  Client& stalled = *stalledOnly[0];
  stalled.messages.clear();
  // 1 KiB values: the stalled client's socket buffers hold about a hundred, its queue 256.
  const std::string pad(1000, 'p');
  auto value = [&](int i) { return "{a:" + std::to_string(i) + ",b:\"" + pad + "\"}\n"; };
  // As kept (see keepBytes): the number, the start of the padding, the length.
  auto kept = [&](int i) {
    std::string json = "{\"a\":" + std::to_string(i) + ",\"b\":\"" + pad + "\"}\n";
    return json.substr(0, 16) + "#" + std::to_string(json.size());
  };
  for (auto& c : others)
    c->keepBytes = 16;
  stalled.keepBytes = 16;
  const int kChunk = 100, kValues = 700;
  for (int first = 1; first <= kValues; first += kChunk) {
    std::string text;
    for (int i = first; i < first + kChunk; ++i)
      text += value(i);
    g.send(text);
    std::string last = kept(first + kChunk - 1);
    ASSERT_TRUE(pollUntil(others, [&] {
      return std::all_of(others.begin(), others.end(), [&](auto& c) {
        return !c->messages.empty() && c->messages.back() == last;
      });
    }));
  }
  std::vector<std::string> want;
  for (int i = 1; i <= kValues; ++i)
    want.push_back(kept(i));
  auto valuesOnly = [](const Client& c) {
    std::vector<std::string> got;
    for (auto& m : c.messages)
      if (m != "0\n")
        got.push_back(m);
    return got;
  };
  for (auto& c : others)
    ASSERT_EQ(valuesOnly(*c), want);
  ASSERT_TRUE(pollUntil(stalledOnly, [&] { return stalled.ended; }))
      << stalled.messages.size() << " messages";
  std::vector<std::string> got = valuesOnly(stalled);
  ASSERT_GE(got.size(), 256u);
  ASSERT_LT(got.size(), static_cast<size_t>(kValues)) << "it was never dropped";
  got.resize(std::min(got.size(), want.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "not the first values in order";
  EXPECT_EQ(stalled.control, std::vector<std::string>{"88"});
}

// Clients that vanish (a reset, or a plain close) are cleaned up at once: the gateway closes
// their sockets without a single value being sent.
TEST(Fanout, VanishedClientsAreCleanedUpAtOnce) {
  raiseFdLimit(1000);
  Gateway g;
  ASSERT_GT(g.port(), 0);
  std::vector<std::unique_ptr<Client>> keep;
  keep.push_back(openClient(g.port()));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, keep));
  size_t baseline = g.openSockets();
  std::string baselineFds = g.fdList();
  std::vector<std::unique_ptr<Client>> gone;
  for (int i = 0; i < 50; ++i)
    gone.push_back(openClient(g.port()));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, gone));
  EXPECT_GE(g.openSockets(), baseline + 50) << "at the baseline:\n"
                                        << baselineFds << "now:\n"
                                        << g.fdList();
  for (size_t i = 0; i < gone.size(); ++i) {
    if (i % 2 == 0) {
      linger l{1, 0}; // close with a reset
      setsockopt(gone[i]->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  gone.clear();
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (g.openSockets() > baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.openSockets(), baseline) << "at the baseline:\n" << baselineFds << "now:\n" << g.fdList();
  // The one that stayed still gets every value.
  g.sendRange(1, 3);
  ASSERT_TRUE(pollUntil(keep, [&] { return valuesOf(*keep[0]).size() == 3; }));
  EXPECT_EQ(valuesOf(*keep[0]), range(1, 3));
}

// Values stream while clients keep connecting and leaving (by reset, by close frame, by a
// plain close): each client gets a gapless run of values from its registration on, the ones
// present all along get every value, and no socket is left behind.
TEST(Fanout, ClientsComeAndGoWhileValuesStream) {
  raiseFdLimit(1000);
  Gateway g;
  ASSERT_GT(g.port(), 0);
  std::vector<std::unique_ptr<Client>> steady;
  for (int i = 0; i < 5; ++i)
    steady.push_back(openClient(g.port()));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, steady));
  size_t baseline = g.openSockets();
  std::string baselineFds = g.fdList();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 1; !stop && i < 100'000; ++i) {
      g.send(std::to_string(i) + "\n");
      sent = i;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Stops and joins the producer on every way out of the test, a failed assertion included.
  struct StopProducer {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopProducer() {
      stop = true;
      if (t.joinable())
        t.join();
    }
  } stopProducer{stop, producer};
  // What each steady client has, for failure messages: a dropped one shows its close frame.
  auto describeSteady = [&] {
    std::string out;
    for (auto& c : steady) {
      std::vector<int> v = valuesOf(*c);
      out += "last value " + (v.empty() ? std::string("none") : std::to_string(v.back())) +
             ", control frames " + std::to_string(c->control.size()) +
             (c->control.empty() ? "" : " (first " + c->control[0] + ")") +
             (c->ended ? ", ended" : "") + "\n";
    }
    return out;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<Client>> visitors;
    for (int i = 0; i < 10; ++i)
      visitors.push_back(openClient(g.port()));
    // Each visitor sees a few values, in order without gaps, then leaves.
    ASSERT_TRUE(pollUntil(visitors, [&] {
      return std::all_of(visitors.begin(), visitors.end(),
                         [](auto& c) { return valuesOf(*c).size() >= 3; });
    }));
    for (size_t i = 0; i < visitors.size(); ++i) {
      std::vector<int> v = valuesOf(*visitors[i]);
      for (size_t k = 1; k < v.size(); ++k)
        ASSERT_EQ(v[k], v[k - 1] + 1);
      if (i % 3 == 0) {
        linger l{1, 0};
        setsockopt(visitors[i]->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (i % 3 == 1) {
        sendAll(visitors[i]->fd, clientFrame(0x88, std::string("\x03\xE8", 2)));
      }
    }
    visitors.clear();
    // The steady clients keep up meanwhile.
    int upTo = sent;
    ASSERT_TRUE(pollUntil(steady,
                          [&] {
                            return std::all_of(steady.begin(), steady.end(), [&](auto& c) {
                              auto v = valuesOf(*c);
                              return !v.empty() && v.back() >= upTo;
                            });
                          }))
        << "values sent up to " << upTo << "\n"
        << describeSteady();
  }
  stop = true;
  producer.join();
  int last = sent;
  ASSERT_TRUE(pollUntil(steady,
                        [&] {
                          return std::all_of(steady.begin(), steady.end(), [&](auto& c) {
                            return valuesOf(*c).size() == static_cast<size_t>(last);
                          });
                        }))
      << "values sent up to " << last << "\n"
      << describeSteady();
  for (auto& c : steady)
    ASSERT_EQ(valuesOf(*c), range(1, last));
  // Closing visitors linger at most 2 s after their close frame.
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (g.openSockets() > baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.openSockets(), baseline) << "at the baseline:\n" << baselineFds << "now:\n" << g.fdList();
}

// Through the binary: a ping gets its pong, a close frame its echo and then the end, a frame
// that breaks the protocol the end of the connection without a close frame.
TEST(Fanout, ControlFramesAreAnsweredAndFaultsClose) {
  raiseFdLimit(1000);
  Gateway g;
  ASSERT_GT(g.port(), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(openClient(g.port()));
  ASSERT_NO_FATAL_FAILURE(waitRegistered(g, clients));
  Client &pinger = *clients[0], &closer = *clients[1], &faulty = *clients[2];
  ASSERT_TRUE(sendAll(pinger.fd, clientFrame(0x89, "are you there?")));
  ASSERT_TRUE(sendAll(closer.fd, clientFrame(0x88, std::string("\x03\xE9", 2) + "going away")));
  ASSERT_TRUE(sendAll(faulty.fd, clientFrame(0x81, "unmasked", false)));
  ASSERT_TRUE(
      pollUntil(clients, [&] { return !pinger.control.empty() && closer.ended && faulty.ended; }));
  EXPECT_EQ(pinger.control, std::vector<std::string>{"8Aare you there?"});
  EXPECT_EQ(closer.control, std::vector<std::string>{"88\x03\xE9"});
  EXPECT_TRUE(faulty.control.empty());
  // The pinger still gets values; the others get nothing more.
  g.sendRange(1, 2);
  ASSERT_TRUE(pollUntil(clients, [&] { return valuesOf(pinger).size() == 2; }));
  EXPECT_EQ(valuesOf(pinger), range(1, 2));
  EXPECT_TRUE(valuesOf(closer).empty());
  EXPECT_TRUE(valuesOf(faulty).empty());
}

} // namespace
