// The server on one event loop, where a connection that blocked the loop would hold up every
// other one: heads that arrive a byte at a time, long pipelines, a slow reader of a large file
// beside fast clients, and the bounds on peers that send part of a head and stop.
#include "http/event_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <thread>

#include "base/log.h"
#include "http_client.h"
#include "loop/pool.h"

namespace http {
namespace {

using httptest::Answer;
using httptest::Client;

struct Started {
  int port = -1;
  ServerStats* stats = nullptr;
};

// Serves handler on one loop (so a blocked loop would show at once) with limits. The pool,
// the counters and the accept thread live until the test program exits (there is no
// shutdown by design).
Started startOnOneLoop(Handler handler, ServerLimits limits = {}) {
  base::ignoreSigpipe();
  base::Result<std::unique_ptr<loop::LoopPool>> pool = loop::LoopPool::create(1);
  EXPECT_TRUE(pool.ok());
  base::Result<Listener> l = listen("0");
  EXPECT_TRUE(l.ok());
  Started s{l->port(), new ServerStats};
  std::thread([l = std::move(l).value(), h = std::move(handler), p = pool.value().release(),
               limits, stats = s.stats]() mutable {
    serveOnLoops(std::move(l), std::move(h), *p, limits, stats);
  }).detach();
  return s;
}

void echo(ResponseWriter& w, const Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write(r.method + " " + r.path);
}

// Waits (bounded) until cond holds; false when the wait ran out.
template <class F> bool waitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + httptest::kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(LoopServerTest, AHeadDeliveredOneBytePerWriteIsReadLikeAWholeOne) {
  Started s = startOnOneLoop(echo);
  const std::string request = "\r\nPOST /split?q=1 HTTP/1.1\r\nHost: h\r\nX-Long: " +
                              std::string(300, 'v') + "\r\nContent-Length: 3\r\n\r\nabc";
  Client whole(s.port);
  ASSERT_TRUE(whole.send(request));
  std::optional<Answer> expected = whole.read();
  ASSERT_TRUE(expected);

  Client c(s.port);
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char ch : request)
    ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headWithoutDate(), expected->headWithoutDate());
  EXPECT_EQ(a->body, "POST /split");
  // The body was skipped in step: the connection carries the next request.
  ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /next");
}

TEST(LoopServerTest, AHundredPipelinedRequestsInOneWriteAreAnsweredInOrder) {
  Started s = startOnOneLoop(echo);
  std::string all;
  for (int i = 0; i < 100; ++i)
    all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  Client c(s.port);
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < 100; ++i) {
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "GET /" + std::to_string(i));
  }
}

class TempFile {
public:
  explicit TempFile(size_t size) : size_(size) {
    char name[] = "/tmp/loop_server_test_XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    std::string block(65536, 'x');
    for (size_t done = 0; done < size; done += block.size())
      EXPECT_EQ(::write(fd_, block.data(), std::min(block.size(), size - done)),
                static_cast<ssize_t>(std::min(block.size(), size - done)));
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }
  size_t size() const { return size_; }

private:
  int fd_;
  size_t size_;
};

// Answers from memory and from a file, pipelined in one write: each answer's head joins the
// queue behind a file region or becomes a piece of its own, and the bytes stay in order.
TEST(LoopServerTest, PipelinedFileAndMemoryAnswersKeepTheirOrder) {
  auto file = std::make_shared<TempFile>(3000);
  Started s = startOnOneLoop([file](ResponseWriter& w, const Request& r) {
    if (r.path != "/f")
      return echo(w, r);
    w.header().set("Content-Length", std::to_string(file->size()));
    w.sendFile(file->fd(), 0, file->size());
  });
  std::string all;
  for (int i = 0; i < 30; ++i)
    all += (i % 3 == 0 ? std::string("GET /f") : "GET /" + std::to_string(i)) +
           " HTTP/1.1\r\nHost: h\r\n\r\n";
  Client c(s.port);
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < 30; ++i) {
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, i % 3 == 0 ? std::string(3000, 'x') : "GET /" + std::to_string(i)) << i;
  }
}

TEST(LoopServerTest, ASlowReaderOfALargeFileHoldsUpNobodyElse) {
  auto file = std::make_shared<TempFile>(10u << 20);
  Started s = startOnOneLoop([file](ResponseWriter& w, const Request& r) {
    if (r.path != "/big")
      return echo(w, r);
    w.header().set("Content-Length", std::to_string(file->size()));
    w.sendFile(file->fd(), 0, file->size());
  });
  Client slow(s.port);
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));

  // The slow peer reads 1 KiB every 10 ms while others are served; the others must all be
  // done while the slow answer is still far from complete.
  std::atomic<bool> othersDone{false};
  std::thread others([&] {
    for (int k = 0; k < 4; ++k) {
      Client c(s.port);
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::optional<Answer> a = c.read();
        ASSERT_TRUE(a);
        ASSERT_EQ(a->body, "GET /fast");
      }
    }
    othersDone = true;
  });
  size_t slowGot = 0;
  auto deadline = std::chrono::steady_clock::now() + httptest::kWait;
  while (!othersDone && std::chrono::steady_clock::now() < deadline) {
    char buf[1024];
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      ssize_t n = ::read(slow.fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      slowGot += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  others.join();
  EXPECT_TRUE(othersDone);
  EXPECT_GT(slowGot, 0u);
  EXPECT_LT(slowGot, file->size() / 2) << "the slow reader was not slow";
}

TEST(LoopServerTest, APartialHeadLeftSilentIsClosedAndAnIdleConnectionIsNot) {
  ServerLimits limits;
  limits.partialHeadTimeout = std::chrono::milliseconds(300);
  Started s = startOnOneLoop(echo, limits);
  Client idle(s.port);
  Client partial(s.port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  EXPECT_EQ(partial.readToEnd(), ""); // closed without an answer
  EXPECT_EQ(s.stats->partialTimeouts.load(), 1u);
  // The connection that never sent a byte outlived the timeout and is served.
  ASSERT_TRUE(idle.send("GET /still HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = idle.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /still");
}

TEST(LoopServerTest, AHeadThatKeepsComingIsNotTimedOut) {
  ServerLimits limits;
  limits.partialHeadTimeout = std::chrono::milliseconds(1000);
  Started s = startOnOneLoop(echo, limits);
  // Each piece is meant to come well within the timeout, the whole head well after it. A busy
  // machine can stretch a pause past the timeout, and then the server is right to close; such
  // an attempt proves nothing and is made again.
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 5; ++attempt) {
    Client c(s.port);
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    bool sent = c.send("GET /slow HTTP/1.1\r\n");
    for (int i = 0; sent && i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sent = c.send("X-" + std::to_string(i) + ": y\r\n");
      longest = std::max(longest, Clock::now() - last);
      last = Clock::now();
    }
    if (longest >= limits.partialHeadTimeout / 2)
      continue;
    ASSERT_TRUE(sent);
    ASSERT_TRUE(c.send("Host: h\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /slow");
    if (attempt == 0) { // a void attempt's connection may have been timed out meanwhile
      EXPECT_EQ(s.stats->partialTimeouts.load(), 0u);
    }
    return;
  }
  GTEST_SKIP() << "every attempt paused longer than half the timeout between pieces";
}

TEST(LoopServerTest, IncompleteHeadsBeyondTheBudgetCloseTheOldestFirst) {
  ServerLimits limits;
  limits.partialHeadBudget = 96 * 1024;
  Started s = startOnOneLoop(echo, limits);
  const std::string part = "GET /b HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40000, 'p');
  Client oldest(s.port);
  ASSERT_TRUE(oldest.send(part));
  ASSERT_TRUE(waitFor([&] { return s.stats->partialHeadBytes.load() >= 40000; }));
  Client middle(s.port);
  ASSERT_TRUE(middle.send(part));
  ASSERT_TRUE(waitFor([&] { return s.stats->partialHeadBytes.load() >= 80000; }));
  Client newest(s.port);
  ASSERT_TRUE(newest.send(part));
  EXPECT_EQ(oldest.readToEnd(), ""); // closed without an answer to make room
  EXPECT_EQ(s.stats->budgetEvictions.load(), 1u);
  EXPECT_LE(s.stats->partialHeadBytes.load(), limits.partialHeadBudget);
  for (Client* c : {&middle, &newest}) {
    ASSERT_TRUE(c->send("\r\n\r\n"));
    std::optional<Answer> a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /b");
  }
  EXPECT_TRUE(waitFor([&] { return s.stats->partialHeadBytes.load() == 0; }));
}

TEST(LoopServerTest, AClosingAnswerLingersThenTheConnectionEnds) {
  Started s = startOnOneLoop(echo);
  Client c(s.port);
  // The peer keeps sending after its request asked to close: the answer must still arrive
  // whole (no reset), and the connection must end within the linger's bounds.
  ASSERT_TRUE(c.send("GET /bye HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" +
                     std::string(10000, 'z')));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /bye");
  EXPECT_EQ(*a->field("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(waitFor([&] { return s.stats->open.load() == 0; }));
}

} // namespace
} // namespace http
