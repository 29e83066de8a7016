// The write direction of a connection over real sockets: the exact frames of one message at
// every size boundary, one write per frame, the close frame, failures and the stall bound.
#include "websocket/conn.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "websocket/raw_peer.h"

namespace {

using websocket::Conn;
using websocket::WriteState;

std::string hexBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A JSON-like text of n bytes whose bytes vary, so a misplaced slice shows.
std::string textOf(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 26);
  if (n >= 2)
    s.front() = s.back() = '"';
  return s;
}

// One message the way the writer sends it: the text, then the line feed.
base::Status sendMessage(Conn& c, std::string_view text) {
  if (auto st = c.openMessage(); !st)
    return st;
  // An append that fails records its failure, which finishMessage returns (it reports the
  // first failure of the message), so the appends' own results add nothing here.
  (void)c.append(text);
  (void)c.append("\n");
  return c.finishMessage();
}

struct FrameCase {
  size_t textBytes;
  // Each frame's header (hex) and payload length; payloads are consecutive slices of the
  // text and its line feed.
  std::vector<std::pair<const char*, size_t>> frames;
};

const FrameCase kFrameCases[] = {
    {7, {{"81 08", 8}}},
    {124, {{"81 7D", 125}}},
    {125, {{"81 7E 00 7E", 126}}},
    {1023, {{"81 7E 04 00", 1024}}},
    {1024, {{"01 7E 04 00", 1024}, {"80 01", 1}}},
    {2047, {{"01 7E 04 00", 1024}, {"80 7E 04 00", 1024}}},
    {2048, {{"01 7E 04 00", 1024}, {"00 7E 04 00", 1024}, {"80 01", 1}}},
    {2076, {{"01 7E 04 00", 1024}, {"00 7E 04 00", 1024}, {"80 1D", 29}}},
    {2077, {{"01 7E 08 1D", 2077}, {"80 01", 1}}},
    {65535, {{"01 7E FF FF", 65535}, {"80 01", 1}}},
    {65536, {{"01 7F 00 00 00 00 00 01 00 00", 65536}, {"80 01", 1}}},
};

std::vector<std::string> expectedFrames(const FrameCase& c) {
  std::string payload = textOf(c.textBytes) + "\n";
  std::vector<std::string> out;
  size_t at = 0;
  for (auto [hex, len] : c.frames) {
    out.push_back(hexBytes(hex) + payload.substr(at, len));
    at += len;
  }
  EXPECT_EQ(at, payload.size()) << "bad table row " << c.textBytes;
  return out;
}

TEST(ConnFrames, EveryBoundaryByteForByteOverTcp) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.textBytes);
    int server, peer;
    ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer));
    std::string text = textOf(c.textBytes);
    std::thread writer([&] {
      Conn conn(server);
      EXPECT_TRUE(sendMessage(conn, text).ok());
      conn.closeSocket(); // no close frame: plain close, the peer sees end of stream
    });
    std::string want;
    for (const std::string& f : expectedFrames(c))
      want += f;
    std::string got = wstest::readToEnd(peer);
    writer.join();
    ::close(peer);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
  }
}

// A SOCK_SEQPACKET pair keeps the boundaries of every write: each record must be exactly one
// whole frame, header and payload together.
TEST(ConnFrames, EachFrameIsOneWrite) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.textBytes);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::string text = textOf(c.textBytes);
    std::thread writer([&] {
      Conn conn(sv[0]);
      EXPECT_TRUE(sendMessage(conn, text).ok());
    });
    std::vector<std::string> want = expectedFrames(c);
    std::string record(1 << 18, '\0');
    for (const std::string& frame : want) {
      pollfd p{sv[1], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, wstest::kReadTimeoutMs), 1);
      ssize_t n = ::recv(sv[1], record.data(), record.size(), 0);
      ASSERT_GT(n, 0);
      EXPECT_TRUE(record.substr(0, static_cast<size_t>(n)) == frame)
          << "record of " << n << " bytes, frame of " << frame.size();
    }
    writer.join();
    EXPECT_EQ(::recv(sv[1], record.data(), record.size(), 0), 0); // nothing after the last
    ::close(sv[1]);
  }
}

TEST(ConnClose, CloseFrameThenOrderlyEndAndNothingMore) {
  int server, peer;
  ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer));
  Conn conn(server);
  ASSERT_TRUE(sendMessage(conn, "[1]").ok());
  ASSERT_TRUE(conn.sendClose().ok());
  EXPECT_EQ(conn.state(), WriteState::closeSent);
  // After the close frame nothing else may be written.
  EXPECT_FALSE(conn.openMessage().ok());
  EXPECT_FALSE(conn.sendClose().ok());
  std::thread closer([&] { conn.closeSocket(); });
  EXPECT_EQ(wstest::readToEnd(peer), hexBytes("81 04 ") + "[1]\n" + hexBytes("88 00"));
  ::close(peer); // ends the writer's linger at once
  closer.join();
}

// The peer's unread input must not turn the close into a reset that destroys frames it has
// not read yet: the writer ends its side and drains before closing.
TEST(ConnClose, PeerWithUnreadInputStillGetsEverything) {
  int server, peer;
  ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer));
  const std::string ping = hexBytes("89 80 00 00 00 00"); // a masked, empty ping
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(::send(peer, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
  std::string text = textOf(100'000);
  std::thread writer([&] {
    Conn conn(server);
    EXPECT_TRUE(sendMessage(conn, text).ok());
    EXPECT_TRUE(conn.sendClose().ok());
    conn.closeSocket();
  });
  std::string got = wstest::readToEnd(peer);
  ::close(peer);
  writer.join();
  EXPECT_EQ(got.size(), 10 + text.size() + 3 + 2);
  EXPECT_EQ(got.substr(got.size() - 2), hexBytes("88 00"));
}

TEST(ConnFailure, VanishedPeerFailsTheMessageAndEveryLaterWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  Conn conn(sv[0]);
  ASSERT_TRUE(conn.openMessage().ok());
  auto appended = conn.append(textOf(3000)); // > 2076: written at once, and fails
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().text, "websocket: write: broken pipe");
  EXPECT_EQ(conn.state(), WriteState::failed);
  // The failure sticks: later appends, the finish, the next open and the close all return it.
  EXPECT_EQ(conn.append("x").error().text, appended.error().text);
  EXPECT_EQ(conn.finishMessage().error().text, appended.error().text);
  EXPECT_EQ(conn.openMessage().error().text, appended.error().text);
  EXPECT_EQ(conn.sendClose().error().text, appended.error().text);
  conn.closeSocket();
  conn.closeSocket(); // a second close does nothing
}

TEST(ConnFailure, PeerThatStopsReadingFailsAfterTheStallBound) {
  int server, peer;
  ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer, 4096));
  int small = 4096;
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Conn conn(server, std::chrono::milliseconds(200));
  base::Status st;
  for (int i = 0; i < 10'000 && st.ok(); ++i)
    st = sendMessage(conn, textOf(1000));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "websocket: write: the peer took no byte for 200ms");
  EXPECT_EQ(conn.state(), WriteState::failed);
  conn.closeSocket();
  ::close(peer);
}

// Many messages of every boundary size, batched: the bytes must be exactly the frames each
// message gets on its own. Enough of them to need several gathering writes.
std::vector<size_t> assortedSizes() {
  std::vector<size_t> sizes;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < std::size(kFrameCases); ++i)
      sizes.push_back(
          kFrameCases[(i * 7 + static_cast<size_t>(round)) % std::size(kFrameCases)].textBytes);
  sizes.insert(sizes.end(), 100, 7); // small ones fill the gather list fastest
  sizes.push_back(2077);
  return sizes;
}

std::string expectedStream(const std::vector<size_t>& sizes) {
  std::string want;
  for (size_t n : sizes) {
    const FrameCase* row = nullptr;
    for (const FrameCase& c : kFrameCases)
      if (c.textBytes == n)
        row = &c;
    EXPECT_NE(row, nullptr) << n;
    for (const std::string& f : expectedFrames(*row))
      want += f;
  }
  return want;
}

std::vector<base::Message> messagesOf(const std::vector<size_t>& sizes) {
  std::vector<base::Message> out;
  for (size_t n : sizes)
    out.push_back(base::newMessage(textOf(n)));
  return out;
}

TEST(ConnBatch, SameBytesAsOneMessageAtATime) {
  std::vector<size_t> sizes = assortedSizes();
  std::vector<base::Message> messages = messagesOf(sizes);
  int server, peer;
  ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer));
  std::thread writer([&] {
    Conn conn(server);
    EXPECT_TRUE(conn.sendTextMessages(messages, "\n").ok());
    EXPECT_TRUE(conn.sendTextMessages({}, "\n").ok()); // nothing to send, nothing written
    EXPECT_TRUE(conn.sendClose().ok());
    conn.closeSocket();
  });
  std::string want = expectedStream(sizes) + hexBytes("88 00");
  std::string got = wstest::readToEnd(peer);
  ::close(peer);
  writer.join();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
}

// A batch whose write fails part way: what the peer got is a prefix of the right bytes, the
// failure is returned and sticks, and nothing more is written. Which failure ends the write is
// decided, not raced: the peer that closes does so long before its generous stall bound, and
// the peer that stalls reads nothing at all, so no scheduling delay of the reading side can
// turn one failure into the other.
TEST(ConnBatch, FailureInTheMiddleStopsTheBatch) {
  struct Case {
    const char* name;
    bool peerCloses; // otherwise the peer never reads and the stall bound ends the write
    std::chrono::milliseconds stall;
    const char* text;
  } cases[] = {
      {"peer closes", true, std::chrono::milliseconds(60'000), "websocket: write: broken pipe"},
      {"peer never reads", false, std::chrono::milliseconds(200),
       "websocket: write: the peer took no byte for 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<base::Message> messages = messagesOf(std::vector<size_t>(60, 3000));
    std::string want;
    for (const base::Message& m : messages)
      want += hexBytes("01 7E 0B B8 ") + *m + hexBytes("80 01 ") + "\n";
    Conn conn(sv[0], c.stall);
    base::Status st;
    std::thread writer([&] { st = conn.sendTextMessages(messages, "\n"); });
    std::string got;
    if (c.peerCloses) {
      got = wstest::readBytes(sv[1], 20'000);
      ::close(sv[1]);
    }
    writer.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.text);
    EXPECT_EQ(conn.state(), WriteState::failed);
    EXPECT_EQ(conn.sendTextMessages(messages, "\n").error().text, c.text);
    EXPECT_EQ(conn.sendClose().error().text, c.text);
    if (!c.peerCloses) {
      // Whatever was still in the socket ends where the failed write stopped.
      conn.closeSocket();
      got += wstest::readToEnd(sv[1]);
      ::close(sv[1]);
      EXPECT_GT(got.size(), 0u) << "the write stopped before its first byte";
      EXPECT_LT(got.size(), want.size());
    }
    EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "not a prefix of the right bytes";
  }
}

TEST(ConnBatch, RefusedWithoutWritingWhileAMessageIsOpenOrAfterClose) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Conn conn(sv[0]);
  std::vector<base::Message> one{base::newMessage("[1]")};
  ASSERT_TRUE(conn.openMessage().ok());
  EXPECT_FALSE(conn.sendTextMessages(one, "\n").ok());
  ASSERT_TRUE(conn.finishMessage().ok()); // the open message goes out alone: 81 00
  ASSERT_TRUE(conn.sendClose().ok());
  EXPECT_EQ(conn.sendTextMessages(one, "\n").error().text, "websocket: close sent");
  ::shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(wstest::readToEnd(sv[1]), hexBytes("81 00 88 00"));
  ::close(sv[1]);
  conn.closeSocket();
}

// Written without waiting, in pieces as small as a nearly full socket takes them, each call
// resuming at the offset the last one returned: the bytes are still exactly the frames each
// message gets on its own, and the control frames follow whole.
TEST(ConnBatch, NonBlockingWritesResumeWhereTheSocketStopped) {
  std::vector<size_t> sizes = assortedSizes();
  std::vector<base::Message> messages = messagesOf(sizes);
  int server, peer;
  ASSERT_NO_FATAL_FAILURE(wstest::tcpPair(server, peer, 4096));
  int small = 4096;
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string want = expectedStream(sizes) + hexBytes("8A 02 68 69 88 00");
  std::string got;
  std::thread reader([&] { got = wstest::readToEnd(peer); });
  Conn conn(server);
  int blocked = 0;
  auto until = [&](auto call) {
    for (size_t offset = 0;;) {
      base::Result<websocket::Sent> sent = call(offset);
      ASSERT_TRUE(sent.ok()) << sent.error().text;
      ASSERT_GE(sent->offset, offset);
      offset = sent->offset;
      if (sent->done)
        return;
      ++blocked;
      pollfd p{server, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, wstest::kReadTimeoutMs), 1);
    }
  };
  until([&](size_t at) { return conn.trySendTextMessages(messages, "\n", at); });
  uint8_t frame[websocket::kMaxControlFrame];
  size_t n = websocket::controlFrame(websocket::kOpPong, "hi", frame);
  until([&](size_t at) { return conn.trySendControl({frame, n}, at); });
  n = websocket::controlFrame(websocket::kOpCloseFrame, "", frame);
  until([&](size_t at) { return conn.trySendControl({frame, n}, at); });
  EXPECT_EQ(conn.state(), WriteState::closeSent);
  EXPECT_EQ(conn.trySendControl({frame, n}, 0).error().text, "websocket: close sent");
  conn.closeNow();
  reader.join();
  ::close(peer);
  EXPECT_GT(blocked, 0) << "the socket never filled: the resumption was not exercised";
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
}

// What the peer's frames make of the reader, fed whole and then one byte at a time (every
// prefix of a frame is "need more", never a fault): pings and closes come out with their
// unmasked payloads, everything else is dropped, and each fault is named.
std::string masked(uint8_t b0, std::string_view payload, size_t lenBytes = 0) {
  std::string f(1, static_cast<char>(b0));
  const char key[4] = {0x37, 0x7A, 0x01, static_cast<char>(0xFE)};
  if (lenBytes == 0 && payload.size() <= 125) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (lenBytes == 8 || payload.size() > 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

std::vector<std::string> readerEvents(std::string_view input, bool byteByByte) {
  websocket::FrameReader reader;
  std::vector<std::string> out;
  auto feed = [&](std::string_view in) {
    while (!in.empty()) {
      websocket::FrameReader::Event ev = reader.feed(in);
      switch (ev.kind) {
      case websocket::FrameReader::Kind::needMore:
        EXPECT_TRUE(in.empty()) << "need more with bytes left";
        break;
      case websocket::FrameReader::Kind::ping:
        out.push_back("ping:" + std::string(ev.payload));
        break;
      case websocket::FrameReader::Kind::close:
        out.push_back("close:" + std::string(ev.payload));
        return false;
      case websocket::FrameReader::Kind::violation:
        out.push_back(std::string(ev.payload));
        return false;
      }
    }
    return true;
  };
  if (!byteByByte) {
    feed(input);
  } else {
    for (size_t i = 0; i < input.size(); ++i)
      if (!feed(input.substr(i, 1)))
        break;
  }
  return out;
}

TEST(FrameReader, AnswersPingsAndClosesDropsTheRestAndNamesEveryFault) {
  const std::string big(70000, 'b');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"empty ping", masked(0x89, ""), {"ping:"}},
      {"ping of 125 bytes", masked(0x89, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
      {"data and pongs dropped around pings",
       masked(0x81, "hi") + masked(0x89, "a") + masked(0x82, big) + masked(0x8A, "pong") +
           masked(0x01, "frag") + masked(0x89, "b") + masked(0x80, "ment") +
           masked(0x81, std::string(300, 'x'), 8),
       {"ping:a", "ping:b"}},
      {"close with a status and reason", masked(0x88, "\x03\xE8" "bye"),
       {"close:\x03\xE8" "bye"}},
      {"empty close, then nothing more is read", masked(0x88, "") + masked(0x89, "late"),
       {"close:"}},
      {"unmasked", std::string("\x81\x02hi", 4), {"websocket: an unmasked frame from the client"}},
      {"RSV bit", masked(0xC1, "x"), {"websocket: a frame with reserved bits set"}},
      {"reserved opcode", masked(0x83, "x"), {"websocket: a frame with a reserved opcode"}},
      {"reserved control opcode", masked(0x8F, "x"), {"websocket: a frame with a reserved opcode"}},
      {"fragmented control", masked(0x09, "x"), {"websocket: a fragmented control frame"}},
      {"control over 125", masked(0x89, std::string(126, 'x')),
       {"websocket: a control frame over 125 bytes"}},
      {"lone continuation", masked(0x80, "x"),
       {"websocket: a continuation frame with no message open"}},
      {"message inside a message", masked(0x01, "a") + masked(0x82, "b"),
       {"websocket: a new message inside a fragmented one"}},
      {"length with its top bit", std::string("\x82\xFF\x80\0\0\0\0\0\0\0", 10) + "mask",
       {"websocket: a frame length with its top bit set"}},
      {"close of one byte", masked(0x88, "x"), {"websocket: a close frame with a 1-byte payload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readerEvents(c.input, false), c.events);
    EXPECT_EQ(readerEvents(c.input, true), c.events);
  }
}

} // namespace
