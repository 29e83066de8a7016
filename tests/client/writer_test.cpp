// The client on a real loop thread over loopback TCP, with the hub's own addClient/fanOut
// driven from the test thread (which thereby plays the hub's loop): what a peer receives when
// its queue is closed, when it stalls, when it vanishes and when it talks back.
#include "client/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "loop/pool.h"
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

// One loop thread for the clients of a test. Declared after the hub, so that it stops before
// the hub goes away.
struct TestLoop {
  std::unique_ptr<loop::LoopPool> pool = [] {
    auto made = loop::LoopPool::create(1);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }();
  loop::Loop& get() { return pool->at(0); }
};

// The loop every client of the running test is served on; set by each test.
loop::Loop* currentLoop = nullptr;

// A client whose socket's far end is fd, to be served on currentLoop; not attached yet.
Peer makePeer(hub::Hub& hub, int rcvbuf = 0,
              std::chrono::milliseconds stall = websocket::kFrameWriteStall,
              std::chrono::milliseconds coalesce = client::kCoalesce) {
  Peer p;
  int server = -1;
  wstest::tcpPair(server, p.fd, rcvbuf);
  if (rcvbuf > 0) {
    int small = rcvbuf;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  p.client = std::make_shared<Client>(&hub, websocket::Conn(server, stall), coalesce);
  p.client->loop = currentLoop;
  return p;
}

// Hands the client to its loop as the endpoint does and gives up the test's hold; the
// returned weak reference expires once the loop and the hub have both let go.
std::weak_ptr<Client> startWriter(Peer& p) {
  std::weak_ptr<Client> weak = p.client;
  p.client->loop->post([c = p.client]() mutable {
    Client* raw = c.get();
    raw->attach(std::move(c));
  });
  p.client.reset();
  return weak;
}

// The client has ended and its loop let go: what holds it is the hub's set and the leave
// request it left on hub.unregister, which the test (playing the hub) has not taken.
bool endedAwaitingHub(hub::Hub& hub, const std::weak_ptr<Client>& weak) {
  return hub.unregister.size() == 1 && weak.use_count() == 2;
}

// The test, as the hub, drops every client: each queue is closed and its loop told.
void dropAll(hub::Hub& hub) {
  auto all = hub.clients;
  for (auto& c : all)
    hub.removeClient(c);
}

// The test, as the hub, takes the pending leave requests.
void takeLeaveRequests(hub::Hub& hub) {
  while (auto c = hub.unregister.tryTake())
    hub.removeClient(*c);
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
    TestLoop loop;
    currentLoop = &loop.get();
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
  TestLoop loop;
  currentLoop = &loop.get();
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
    for (auto& ref : hub.clients)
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
  dropAll(hub);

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
  TestLoop loop;
  currentLoop = &loop.get();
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
  auto writerEnded = [&] { return endedAwaitingHub(hub, weakGone); };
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
  takeLeaveRequests(hub);            // too late: dropped already, and nothing changes
  EXPECT_EQ(hub.clients.size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return weakGone.expired(); }));

  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(wstest::readMessage(other.fd), message(i) + "\n");
  dropAll(hub);
  bool closeSeen = false;
  EXPECT_FALSE(wstest::readMessage(other.fd, &closeSeen));
  EXPECT_TRUE(closeSeen);
  ::close(other.fd);
  EXPECT_TRUE(waitUntil([&] { return weakOther.expired(); }));
}

// Sizes around every frame-size edge, in an assorted order.
const size_t kEdgeSizes[] = {7, 2077, 124, 1024, 125, 4000, 1023, 2048, 2047, 2076, 1};

std::string textOf(size_t n, int seed) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i + static_cast<size_t>(seed)) % 26);
  return s;
}

// A frame as a client sends it: masked (unless told otherwise) with a fixed key.
std::string clientFrame(uint8_t b0, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(maskBit | payload.size()));
  } else {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked)
    f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

void sendBytes(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Everything until the connection ends, an end of stream or a reset alike; a timeout fails.
std::string readUntilGone(int fd) {
  std::string out;
  uint8_t b;
  for (;;) {
    wstest::ReadResult r = wstest::readByte(fd, b);
    if (r != wstest::ReadResult::byte) {
      EXPECT_NE(r, wstest::ReadResult::timeout) << "the connection stayed open";
      return out;
    }
    out.push_back(static_cast<char>(b));
  }
}

// A ping is answered with a pong carrying its payload, between two whole messages, while the
// messages keep flowing in order; pongs, text, binary and fragmented data from the peer are
// read and dropped without an answer.
TEST(Writer, PingGetsItsPongBetweenWholeMessagesAndDataIsDropped) {
  hub::Hub hub;
  TestLoop loop;
  currentLoop = &loop.get();
  Peer p = makePeer(hub);
  hub.addClient(p.client);
  Client* raw = p.client.get();
  auto weak = startWriter(p);
  const std::string pingPayload = textOf(125, 3);
  sendBytes(p.fd, clientFrame(0x8A, "unasked pong") + clientFrame(0x81, "hi") +
                      clientFrame(0x82, std::string(300, '\x01')) + clientFrame(0x01, "frag") +
                      clientFrame(0x80, "ment") + clientFrame(0x89, pingPayload));
  // Large messages (several frames each), so that a pong inside one would show.
  const int kMessages = 40;
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(waitUntil([&] { return raw->send.size() < 128; }));
      hub.fanOut(base::newMessage(message(i) + textOf(3000, i)));
    }
  });
  // A batch may hold every message, so the pong can come after the last one: the drop (and
  // so the close frame) waits until all of them have arrived.
  int next = 0, pongs = 0;
  bool inMessage = false;
  std::string text;
  for (;;) {
    std::optional<wstest::Frame> f = wstest::readFrame(p.fd);
    ASSERT_TRUE(f);
    if (f->opcode == 8) {
      EXPECT_EQ(f->payload, "");
      break;
    }
    if (f->opcode == 10) {
      EXPECT_FALSE(inMessage) << "a pong inside a message";
      EXPECT_EQ(f->payload, pingPayload);
      EXPECT_TRUE(f->fin);
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->opcode, inMessage ? 0 : 1);
    text += f->payload;
    inMessage = !f->fin;
    if (f->fin) {
      EXPECT_EQ(text, message(next) + textOf(3000, next) + "\n");
      text.clear();
      if (++next == kMessages) {
        producer.join();
        dropAll(hub);
      }
    }
  }
  EXPECT_EQ(next, kMessages);
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(wstest::readToEnd(p.fd), "");
  ::close(p.fd);
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// A close frame gets a close frame with the same status code (88 00 when it had none), then
// nothing more, and the connection ends; the client asks the hub to remove it.
TEST(Writer, CloseFrameIsEchoedThenNothingMore) {
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {std::string("\x03\xE8", 2) + "bye", std::string("\x88\x02\x03\xE8", 4)},
      {"", std::string("\x88\x00", 2)},
      {std::string("\x0F\xA0", 2), std::string("\x88\x02\x0F\xA0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.size());
    hub::Hub hub;
    TestLoop loop;
    currentLoop = &loop.get();
    Peer p = makePeer(hub);
    hub.addClient(p.client);
    auto weak = startWriter(p);
    hub.fanOut(base::newMessage(message(0)));
    ASSERT_EQ(wstest::readMessage(p.fd), message(0) + "\n");
    sendBytes(p.fd, clientFrame(0x88, c.payload));
    EXPECT_EQ(wstest::readBytes(p.fd, c.answer.size()), c.answer);
    // Messages after the close are never sent; the server's FIN follows its answer.
    for (int i = 1; i < 4; ++i)
      hub.fanOut(base::newMessage(message(i)));
    EXPECT_EQ(wstest::readToEnd(p.fd), "");
    ::close(p.fd);
    EXPECT_TRUE(waitUntil([&] { return endedAwaitingHub(hub, weak); }));
    takeLeaveRequests(hub);
    EXPECT_TRUE(hub.clients.empty());
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
  }
}

// A frame that breaks the protocol closes the connection at once, without a close frame, and
// the client asks the hub to remove it.
TEST(Writer, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "hi", false)},
      {"control over 125 bytes", clientFrame(0x89, std::string(126, 'p'))},
      {"fragmented ping", clientFrame(0x09, "p")},
      {"reserved data opcode", clientFrame(0x83, "x")},
      {"reserved control opcode", clientFrame(0x8B, "x")},
      {"RSV1 set", clientFrame(0xC1, "x")},
      {"continuation with no message", clientFrame(0x80, "x")},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b")},
      {"close with a 1-byte payload", clientFrame(0x88, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub::Hub hub;
    TestLoop loop;
    currentLoop = &loop.get();
    Peer p = makePeer(hub);
    hub.addClient(p.client);
    auto weak = startWriter(p);
    hub.fanOut(base::newMessage(message(0)));
    ASSERT_EQ(wstest::readMessage(p.fd), message(0) + "\n");
    sendBytes(p.fd, c.bytes);
    EXPECT_EQ(readUntilGone(p.fd), "");
    ::close(p.fd);
    EXPECT_TRUE(waitUntil([&] { return endedAwaitingHub(hub, weak); }));
    takeLeaveRequests(hub);
    EXPECT_TRUE(hub.clients.empty());
  }
}

// A peer that stops reading is cut off once its socket has taken no byte for the stall bound:
// the socket is closed without a close frame and the client asks the hub to remove it, long
// before its queue could fill.
TEST(Writer, PeerThatTakesNothingIsCutOffAfterTheStallBound) {
  hub::Hub hub;
  TestLoop loop;
  currentLoop = &loop.get();
  Peer p = makePeer(hub, 8192, std::chrono::milliseconds(300));
  hub.addClient(p.client);
  Client* raw = p.client.get();
  auto weak = startWriter(p);
  // Enough to fill both socket buffers, with room to spare in the queue.
  for (int i = 0; i < 100; ++i)
    hub.fanOut(base::newMessage(message(i) + textOf(4000, i)));
  EXPECT_TRUE(waitUntil([&] { return endedAwaitingHub(hub, weak); }));
  EXPECT_FALSE(raw->send.closed()) << "the hub did not drop it; it left by itself";
  std::string got = readUntilGone(p.fd);
  EXPECT_EQ(got.find(std::string("\x88\x00", 2)), std::string::npos);
  ::close(p.fd);
  takeLeaveRequests(hub);
  EXPECT_TRUE(hub.clients.empty());
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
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
  TestLoop loop;
  currentLoop = &loop.get();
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
  TestLoop loop;
  currentLoop = &loop.get();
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
  EXPECT_TRUE(waitUntil([&] { return endedAwaitingHub(hub, weak); }));
  EXPECT_GT(raw->send.size(), 0u);
  takeLeaveRequests(hub);
  EXPECT_TRUE(hub.clients.empty());
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// On a dense stream the messages offered soon after a take wait for the next one: the first
// message goes out at once, the next ones at the mark, with nothing left behind although the
// hub did not wake the loop again for them; the hub's close meanwhile waits its turn behind
// them. A peer that vanishes
// while a take waits ends its client at once, and the waiting take never runs on the ended
// record. The window is long here so that "soon" holds on a slow machine.
TEST(Writer, MessagesOfferedSoonAfterATakeGoOutTogetherAtTheNextMark) {
  constexpr std::chrono::milliseconds kWindow{1500};
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "the peer vanishes while the take waits" : "the hub closes the queue");
    hub::Hub hub;
    TestLoop loop;
    currentLoop = &loop.get();
    Peer p = makePeer(hub, 0, websocket::kFrameWriteStall, kWindow);
    hub.addClient(p.client);
    Client* raw = p.client.get();
    auto weak = startWriter(p);

    hub.fanOut(base::newMessage(message(0)));
    ASSERT_EQ(wstest::readMessage(p.fd), message(0) + "\n");
    for (int i = 1; i <= 3; ++i)
      hub.fanOut(base::newMessage(message(i)));
    // The first of them woke the loop, which found the take early and left it to the mark.
    std::atomic<bool> toldLoop{false};
    loop.get().post([&] { toldLoop = true; }); // runs after the wake-up's task
    ASSERT_TRUE(waitUntil([&] { return toldLoop.load(); }));
    EXPECT_EQ(raw->send.size(), 3u);
    if (vanish) {
      ::close(p.fd);
      EXPECT_TRUE(waitUntil([&] { return endedAwaitingHub(hub, weak); }));
      takeLeaveRequests(hub);
      EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
      // Past the mark: a take left waiting would now run on the freed client.
      std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(200));
      continue;
    }
    dropAll(hub);
    std::string want;
    for (int i = 1; i <= 3; ++i)
      want += std::string{'\x81', static_cast<char>(message(i).size() + 1)} + message(i) + "\n";
    want += std::string("\x88\x00", 2);
    EXPECT_EQ(readAll(p.fd), want);
    ::close(p.fd);
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
  }
}

} // namespace
