// The "/file" endpoint behind the real HTTP server and the real hub loop, over loopback TCP:
// a refused handshake keeps the HTTP connection, a good one on the same connection gets the
// exact 101 and then messages; data sent with the handshake ends the connection; and an
// independent client library (Python's websockets) interoperates.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"
#include "http/server.h"
#include "websocket/raw_peer.h"

namespace {

// Log lines land in a pipe that the tests read. Set before any thread starts.
int logPipe[2] = {-1, -1};
const bool logCaptured = [] {
  if (::pipe2(logPipe, O_CLOEXEC) != 0)
    return false;
  ::fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
  base::setLogFd(logPipe[1]);
  return true;
}();

// The next whole log line, waiting at most 20 s; "" when none came.
std::string nextLogLine() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(logPipe[0], &c, 1);
    if (n == 1) {
      if (c == '\n')
        return line;
      line.push_back(c);
      continue;
    }
    pollfd p{logPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 20'000) == 0)
      return line;
  }
}

// One gateway-like server for the whole binary: the hub's loop and the HTTP server with the
// endpoint on "/file", both on threads that live as long as the process.
struct Gateway {
  hub::Hub* hub = nullptr;
  loop::LoopPool* loops = nullptr;
  client::Registrar* registrar = nullptr;
  int port = 0;
};

Gateway& gateway() {
  static Gateway g = [] {
    Gateway g;
    g.hub = hub::newHub().release();
    EXPECT_TRUE(base::startDetachedThread([h = g.hub] { h->run(); }, 256 * 1024).ok());
    auto pool = loop::LoopPool::create(2);
    EXPECT_TRUE(pool.ok());
    g.loops = std::move(pool).value().release();
    auto registrar = client::Registrar::start(*g.hub);
    EXPECT_TRUE(registrar.ok());
    g.registrar = std::move(registrar).value().release();
    auto listener = http::listen("0");
    EXPECT_TRUE(listener.ok());
    g.port = listener->port();
    auto shared = std::make_shared<http::Listener>(std::move(listener).value());
    hub::Hub* h = g.hub;
    loop::LoopPool* loops = g.loops;
    client::Registrar* reg = g.registrar;
    EXPECT_TRUE(base::startDetachedThread(
                    [shared, h, loops, reg] {
                      http::serve(std::move(*shared),
                                  [h, loops, reg](http::ResponseWriter& w, const http::Request& r) {
                                    if (r.path == "/file")
                                      client::serveFile(*h, *loops, *reg, w, r);
                                    else
                                      http::plainError(w, 404, "404 page not found");
                                  });
                    },
                    256 * 1024)
                    .ok());
    return g;
  }();
  return g;
}

int connectGateway() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(gateway().port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void sendText(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// The header of an HTTP answer, through the empty line.
std::string readHead(int fd) {
  std::string head;
  uint8_t b;
  while (head.find("\r\n\r\n") == std::string::npos &&
         wstest::readByte(fd, b) == wstest::ReadResult::byte)
    head.push_back(static_cast<char>(b));
  return head;
}

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string handshake(const std::string& extra = "") {
  return "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway().port) +
         "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         kKey + "\r\nOrigin: http://127.0.0.1:" + std::to_string(gateway().port) + "\r\n" + extra +
         "\r\n";
}

std::atomic<int> seqCounter{0};

// Broadcasts numbered messages until the peer on fd has one (its registration may still be on
// its way to the hub), then checks that the next ones follow without a gap.
void expectMessagesFlow(int fd) {
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; i < 4000 && !stop; ++i) {
      gateway().hub->broadcast.put(
          base::newMessage("{\"seq\":" + std::to_string(seqCounter++) + "}"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int last = -1;
  for (int i = 0; i < 5; ++i) {
    std::optional<std::string> m = wstest::readMessage(fd);
    ASSERT_TRUE(m);
    int seq = std::stoi(m->substr(7));
    EXPECT_EQ(*m, "{\"seq\":" + std::to_string(seq) + "}\n");
    if (last >= 0) {
      EXPECT_EQ(seq, last + 1);
    }
    last = seq;
  }
  stop = true;
  producer.join();
}

TEST(Endpoint, RefusalKeepsTheConnectionForAGoodHandshake) {
  ASSERT_TRUE(logCaptured);
  int fd = connectGateway();
  // A browser navigating to /file.
  sendText(fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head = readHead(fd);
  EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_EQ(wstest::readBytes(fd, 12), "Bad Request\n");
  EXPECT_EQ(nextLogLine(), websocket::kNoUpgradeToken);

  // The same connection carries a correct handshake next.
  sendText(fd, handshake());
  EXPECT_EQ(wstest::readBytes(fd, 129), websocket::switchingAnswer(kKey));
  expectMessagesFlow(fd);
  ::close(fd);
}

TEST(Endpoint, DataWithTheHandshakeClosesWithoutAnswer) {
  ASSERT_TRUE(logCaptured);
  int fd = connectGateway();
  sendText(fd, handshake() + std::string("\x81\x80\x00\x00\x00\x00", 6));
  EXPECT_EQ(wstest::readToEnd(fd), "");
  EXPECT_EQ(nextLogLine(), websocket::kDataBeforeHandshake);
  ::close(fd);
}

TEST(Endpoint, TwoHandshakesAtOnceBothReceive) {
  int a = connectGateway(), b = connectGateway();
  sendText(a, handshake());
  sendText(b, handshake());
  EXPECT_EQ(wstest::readBytes(a, 129), websocket::switchingAnswer(kKey));
  EXPECT_EQ(wstest::readBytes(b, 129), websocket::switchingAnswer(kKey));
  expectMessagesFlow(a);
  expectMessagesFlow(b);
  ::close(a);
  ::close(b);
}

TEST(Endpoint, PythonWebsocketsClientInteroperates) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    FAIL() << "needs /usr/bin/python3 with websockets (scripts/install-deps.sh test installs it)";
  std::string cmd = "/usr/bin/python3 " IONRELAY_SOURCE_DIR "/tests/client/interop_client.py "
                    "ws://127.0.0.1:" +
                    std::to_string(gateway().port) + "/file";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; i < 10'000 && !stop; ++i) {
      gateway().hub->broadcast.put(
          base::newMessage("{\"seq\":" + std::to_string(seqCounter++) + "}"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string printed;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out))
    printed += buf;
  int status = ::pclose(out);
  stop = true;
  producer.join();
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed.rfind("open\n{\"seq\":", 0), 0u) << printed;
}

} // namespace
