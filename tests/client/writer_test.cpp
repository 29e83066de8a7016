// The client writer over loopback TCP, with the hub's own addClient/fanOut driven from the
// test thread (which thereby plays the hub's loop): what a peer receives when its queue is
// closed, when it stalls, when it vanishes and when it talks back.
#include "client/client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "websocket/raw_peer.h"

namespace {

using client::Client;

// Waits until pred() holds, for at most 30 s; false when it never did.
template <class Pred> bool waitUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Peer {
  std::shared_ptr<Client> client;
  int fd = -1;
};

// A client whose socket's far end is fd; the writer is not started yet.
Peer makePeer(hub::Hub& hub, int rcvbuf = 0,
              std::chrono::milliseconds stall = websocket::kFrameWriteStall) {
  Peer p;
  int server = -1;
  wstest::tcpPair(server, p.fd, rcvbuf);
  if (rcvbuf > 0) {
    int small = rcvbuf;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  p.client = std::make_shared<Client>(&hub, websocket::Conn(server, stall));
  return p;
}

// Starts the writer as the endpoint does and gives up the test's hold; the returned weak
// reference expires once the writer and the hub have both let go.
std::weak_ptr<Client> startWriter(Peer& p) {
  std::weak_ptr<Client> weak = p.client;
  auto c = p.client;
  EXPECT_TRUE(
      base::startDetachedThread([c]() mutable { c->writePump(); }, client::kWriterStackBytes).ok());
  p.client.reset();
  return weak;
}

std::string message(int i) {
  return "{\"seq\":" + std::to_string(i) + "}";
}

// Messages still queued when the hub closes the queue go out in order, then the close frame,
// then the connection ends; two clients get byte-identical streams.
TEST(Writer, ClosedQueueSendsWhatIsLeftThenCloseFrame) {
  for (int queued : {3, 0}) {
    SCOPED_TRACE(queued);
    hub::Hub hub;
    Peer a = makePeer(hub), b = makePeer(hub);
    hub.addClient(a.client);
    hub.addClient(b.client);
    std::string want;
    for (int i = 0; i < queued; ++i) {
      std::string m = message(i);
      hub.fanOut(base::newMessage(m));
      want += std::string{'\x81', static_cast<char>(m.size() + 1)} + m + "\n";
    }
    want += std::string("\x88\x00", 2);
    // Closing is how the hub drops a client; the writers drain the queue afterwards.
    a.client->send.close();
    b.client->send.close();
    hub.clients.clear();
    auto weakA = startWriter(a), weakB = startWriter(b);
    EXPECT_EQ(wstest::readToEnd(a.fd), want);
    EXPECT_EQ(wstest::readToEnd(b.fd), want);
    ::close(a.fd);
    ::close(b.fd);
    EXPECT_TRUE(waitUntil([&] { return weakA.expired() && weakB.expired(); }));
  }
}

// A client that stops reading fills its socket and then its queue and is dropped; when it
// reads again it finds every message up to the drop, in order, then the close frame. The
// other client meanwhile receives every message in order without a gap.
TEST(Writer, StalledClientIsDroppedWhileTheOtherGetsEverything) {
  hub::Hub hub;
  Peer stalled = makePeer(hub, 8192), good = makePeer(hub);
  hub.addClient(stalled.client);
  hub.addClient(good.client);
  Client* stalledRaw = stalled.client.get();
  Client* goodRaw = good.client.get();
  auto weakStalled = startWriter(stalled);
  auto weakGood = startWriter(good);

  const std::string padding(300, 'p');
  int total = 0;
  std::thread goodReader([&] {
    int next = 0;
    bool closeSeen = false;
    while (auto m = wstest::readMessage(good.fd, &closeSeen)) {
      ASSERT_EQ(*m, message(next).insert(1, "\"pad\":\"" + padding + "\",") + "\n");
      ++next;
    }
    EXPECT_TRUE(closeSeen);
    EXPECT_EQ(next, total);
  });
  auto inSet = [&](Client* c) {
    for (auto& [ref, flag] : hub.clients)
      if (ref.get() == c)
        return true;
    return false;
  };
  // Paced on the good client's queue so that only the stalled one can fall behind.
  for (int extra = 0; extra < 50; ++total) {
    ASSERT_LT(total, 200'000) << "the stalled client was never dropped";
    ASSERT_TRUE(waitUntil([&] { return goodRaw->send.size() < 128; }));
    hub.fanOut(base::newMessage(message(total).insert(1, "\"pad\":\"" + padding + "\",")));
    if (!inSet(stalledRaw))
      ++extra;
  }
  EXPECT_TRUE(inSet(goodRaw));
  goodRaw->send.close();
  hub.clients.clear();

  int next = 0;
  bool closeSeen = false;
  while (auto m = wstest::readMessage(stalled.fd, &closeSeen)) {
    ASSERT_EQ(*m, message(next).insert(1, "\"pad\":\"" + padding + "\",") + "\n");
    ++next;
  }
  EXPECT_TRUE(closeSeen);
  EXPECT_GE(next, 256); // at least a full queue
  EXPECT_LT(next, total - 49);
  goodReader.join();
  ::close(stalled.fd);
  ::close(good.fd);
  EXPECT_TRUE(waitUntil([&] { return weakStalled.expired() && weakGood.expired(); }));
}

// A peer that disconnects ends its own writer at the next write and nothing else: the hub
// drops the record once its untaken queue fills, and the other client keeps receiving.
TEST(Writer, VanishedPeerEndsOnlyItsWriter) {
  hub::Hub hub;
  Peer gone = makePeer(hub), other = makePeer(hub);
  hub.addClient(gone.client);
  hub.addClient(other.client);
  Client* goneRaw = gone.client.get();
  Client* otherRaw = other.client.get();
  auto weakGone = startWriter(gone);
  auto weakOther = startWriter(other);
  ::close(gone.fd);

  // Paced on the other client's queue, which must never fill.
  int sent = 0;
  auto broadcast = [&] {
    ASSERT_TRUE(waitUntil([&] { return otherRaw->send.size() < 128; }));
    hub.fanOut(base::newMessage(message(sent++)));
  };
  // Until the writer notices, it takes every message; afterwards its queue only fills.
  auto writerEnded = [&] { return weakGone.use_count() == 1; }; // the hub's hold alone
  while (!writerEnded()) {
    ASSERT_LT(sent, 255) << "the writer never noticed the vanished peer";
    ASSERT_NO_FATAL_FAILURE(broadcast());
    waitUntil([&] { return goneRaw->send.size() == 0 || writerEnded(); });
  }
  size_t left = goneRaw->send.size();
  for (size_t i = left; i < hub::kSendCapacity; ++i)
    ASSERT_NO_FATAL_FAILURE(broadcast());
  EXPECT_EQ(hub.clients.size(), 2u); // full, but not yet found full
  ASSERT_NO_FATAL_FAILURE(broadcast());
  EXPECT_EQ(hub.clients.size(), 1u); // the (257 - k)-th broadcast after the end drops it
  EXPECT_TRUE(waitUntil([&] { return weakGone.expired(); }));

  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(wstest::readMessage(other.fd), message(i) + "\n");
  hub.clients.begin()->first->send.close();
  hub.clients.clear();
  bool closeSeen = false;
  EXPECT_FALSE(wstest::readMessage(other.fd, &closeSeen));
  EXPECT_TRUE(closeSeen);
  ::close(other.fd);
  EXPECT_TRUE(waitUntil([&] { return weakOther.expired(); }));
}

// Pings, text and close frames from the peer get no answer and change nothing.
TEST(Writer, PeerFramesAreIgnored) {
  hub::Hub hub;
  Peer p = makePeer(hub);
  hub.addClient(p.client);
  Client* raw = p.client.get();
  auto weak = startWriter(p);
  const std::string frames = std::string("\x89\x80\x01\x02\x03\x04", 6) +        // ping
                             std::string("\x81\x82\x00\x00\x00\x00hi", 8) +      // text "hi"
                             std::string("\x88\x82\x00\x00\x00\x00\x03\xE8", 8); // close 1000
  ASSERT_EQ(::send(p.fd, frames.data(), frames.size(), 0), static_cast<ssize_t>(frames.size()));
  for (int i = 0; i < 3; ++i)
    hub.fanOut(base::newMessage(message(i)));
  for (int i = 0; i < 3; ++i) {
    std::optional<wstest::Frame> f = wstest::readFrame(p.fd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1) << "an answer to the peer's frames came";
    EXPECT_EQ(f->payload, message(i) + "\n");
  }
  raw->send.close();
  hub.clients.clear();
  EXPECT_EQ(wstest::readToEnd(p.fd), std::string("\x88\x00", 2));
  ::close(p.fd);
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// Sizes around every frame-size edge, in an assorted order.
const size_t kEdgeSizes[] = {7, 2077, 124, 1024, 125, 4000, 1023, 2048, 2047, 2076, 1};

std::string textOf(size_t n, int seed) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i + static_cast<size_t>(seed)) % 26);
  return s;
}

// Everything until end of stream, read in large pieces; every wait is bounded.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wstest::kReadTimeoutMs) != 1) {
      ADD_FAILURE() << "no end of stream after " << out.size() << " bytes";
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "reset after " << out.size() << " bytes";
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The bytes the messages get when sent one at a time through open, append, append, finish:
// the framing that batching must keep.
std::string unbatchedBytes(const std::vector<base::Message>& messages) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread writer([&] {
    websocket::Conn conn(sv[0]);
    for (const base::Message& m : messages) {
      EXPECT_TRUE(conn.openMessage().ok());
      (void)conn.append(*m);
      (void)conn.append(client::newline);
      EXPECT_TRUE(conn.finishMessage().ok());
    }
  });
  std::string got = readAll(sv[1]);
  writer.join();
  ::close(sv[1]);
  return got;
}

// Messages already queued when the writer starts go out in batches: the peer receives exactly
// the unbatched bytes, then the close frame, then the end of the connection.
TEST(Writer, QueuedMessagesOfAssortedSizesArriveAsUnbatchedThenClose) {
  hub::Hub hub;
  Peer p = makePeer(hub);
  hub.addClient(p.client);
  std::vector<base::Message> messages;
  for (int i = 0; messages.size() < 200; ++i)
    messages.push_back(base::newMessage(
        textOf(i % 3 == 2 ? 40 : kEdgeSizes[static_cast<size_t>(i) % std::size(kEdgeSizes)], i)));
  for (const base::Message& m : messages)
    hub.fanOut(m);
  p.client->send.close();
  hub.clients.clear();
  auto weak = startWriter(p);
  std::string want = unbatchedBytes(messages) + std::string("\x88\x00", 2);
  std::string got = readAll(p.fd);
  ::close(p.fd);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// A peer that goes away in the middle of a batch ends the writer there: no close frame, no
// later batch, and what arrived is a prefix of the right bytes.
TEST(Writer, FailureInTheMiddleOfABatchEndsTheWriter) {
  hub::Hub hub;
  Peer p = makePeer(hub, 8192);
  hub.addClient(p.client);
  std::vector<base::Message> messages;
  for (int i = 0; i < 200; ++i)
    messages.push_back(base::newMessage(textOf(1500, i)));
  for (const base::Message& m : messages)
    hub.fanOut(m);
  Client* raw = p.client.get();
  auto weak = startWriter(p);
  std::string want = unbatchedBytes(messages);
  std::string got = wstest::readBytes(p.fd, 30'000);
  ::close(p.fd);
  EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "not a prefix of the right bytes";
  // The writer ends at its failed write, with messages still queued behind the batch.
  EXPECT_TRUE(waitUntil([&] { return weak.use_count() == 1; })); // the hub's hold alone
  EXPECT_GT(raw->send.size(), 0u);
  hub.clients.clear();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

} // namespace
