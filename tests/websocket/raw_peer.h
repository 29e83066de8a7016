// A raw WebSocket peer for tests: reads what the server sends byte by byte over a real socket
// and parses frames itself, so framing faults cannot hide behind a client library. Every read
// is bounded by a timeout and fails the test instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wstest {

inline constexpr int kReadTimeoutMs = 20'000;

// A connected loopback TCP pair: server is the accepted side, peer the connecting one. Port 0,
// so tests never collide. rcvbuf > 0 shrinks the peer's receive buffer before connecting (the
// window is fixed at the handshake).
inline void tcpPair(int& server, int& peer, int rcvbuf = 0) {
  int lis = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lis, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lis, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len), 0);
  peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  if (rcvbuf > 0)
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  server = ::accept(lis, nullptr, nullptr);
  ASSERT_GE(server, 0);
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::close(lis);
}

enum class ReadResult { byte, eof, reset, timeout };

// One byte from fd, waiting at most kReadTimeoutMs.
inline ReadResult readByte(int fd, uint8_t& out) {
  for (;;) {
    ssize_t n = ::recv(fd, &out, 1, MSG_DONTWAIT);
    if (n == 1)
      return ReadResult::byte;
    if (n == 0)
      return ReadResult::eof;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return ReadResult::reset;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) == 0)
      return ReadResult::timeout;
  }
}

// Exactly n bytes, or what came before end of stream / failure (the test then compares).
inline std::string readBytes(int fd, size_t n) {
  std::string out;
  uint8_t b;
  while (out.size() < n && readByte(fd, b) == ReadResult::byte)
    out.push_back(static_cast<char>(b));
  return out;
}

// Everything until end of stream; a reset or a timeout fails the test.
inline std::string readToEnd(int fd) {
  std::string out;
  uint8_t b;
  for (;;) {
    ReadResult r = readByte(fd, b);
    if (r == ReadResult::byte) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    EXPECT_EQ(r, ReadResult::eof) << "after " << out.size() << " bytes";
    return out;
  }
}

struct Frame {
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// The next frame, or nullopt at a clean end of stream before its first byte. A stream that
// ends inside a frame, a reset or a timeout fails the test and gives nullopt.
inline std::optional<Frame> readFrame(int fd) {
  uint8_t b0, b1;
  ReadResult r = readByte(fd, b0);
  if (r == ReadResult::eof)
    return std::nullopt;
  if (r != ReadResult::byte) {
    ADD_FAILURE() << "no frame: " << (r == ReadResult::timeout ? "timeout" : "reset");
    return std::nullopt;
  }
  if (readByte(fd, b1) != ReadResult::byte) {
    ADD_FAILURE() << "stream ended inside a frame header";
    return std::nullopt;
  }
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.rsv = static_cast<uint8_t>((b0 >> 4) & 7);
  f.opcode = static_cast<uint8_t>(b0 & 0x0F);
  f.masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (extra) {
    std::string ext = readBytes(fd, extra);
    if (ext.size() != extra) {
      ADD_FAILURE() << "stream ended inside a length";
      return std::nullopt;
    }
    len = 0;
    for (char c : ext)
      len = (len << 8) | static_cast<uint8_t>(c);
  }
  if (f.masked)
    readBytes(fd, 4);
  f.payload = readBytes(fd, len);
  if (f.payload.size() != len) {
    ADD_FAILURE() << "stream ended inside a payload";
    return std::nullopt;
  }
  return f;
}

// The next whole text message (its frames joined), checking the frames' form on the way.
// nullopt when a close frame (which must be exactly 88 00) or end of stream comes first;
// closeSeen tells which.
inline std::optional<std::string> readMessage(int fd, bool* closeSeen = nullptr) {
  std::string out;
  bool first = true;
  for (;;) {
    std::optional<Frame> f = readFrame(fd);
    if (!f)
      return std::nullopt;
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->rsv, 0);
    if (first && f->opcode == 8) {
      EXPECT_TRUE(f->fin);
      EXPECT_TRUE(f->payload.empty());
      if (closeSeen)
        *closeSeen = true;
      return std::nullopt;
    }
    EXPECT_EQ(f->opcode, first ? 1 : 0);
    out += f->payload;
    first = false;
    if (f->fin)
      return out;
  }
}

} // namespace wstest
