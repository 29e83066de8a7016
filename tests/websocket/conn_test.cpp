// The write direction of a connection over real sockets: the exact frames of one message at
// every size boundary, one write per frame, the close frame, failures and the stall bound.
#include "websocket/conn.h"

#include <algorithm>
#include <chrono>
#include <iterator>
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
// failure is returned and sticks, and nothing more is written.
TEST(ConnBatch, FailureInTheMiddleStopsTheBatch) {
  struct Case {
    const char* name;
    bool peerCloses; // otherwise the peer stops reading and the stall bound ends the write
    const char* text;
  } cases[] = {
      {"peer closes", true, "websocket: write: broken pipe"},
      {"peer stops reading", false, "websocket: write: the peer took no byte for 200ms"},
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
    Conn conn(sv[0], std::chrono::milliseconds(200));
    base::Status st;
    std::thread writer([&] { st = conn.sendTextMessages(messages, "\n"); });
    std::string got = wstest::readBytes(sv[1], 20'000);
    if (c.peerCloses)
      ::close(sv[1]);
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

} // namespace
