// The write direction of one server-side WebSocket connection: the socket, its frame buffer
// and its write state. Exactly one thread (the client's writer) uses a Conn; nothing ever
// reads WebSocket frames from it. Calls POSIX sockets and base only; logs nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace websocket {

// RFC 6455's largest frame header: 2 fixed bytes, 8 of extended length, 4 of masking key.
inline constexpr size_t kHeaderRoom = 14;
inline constexpr size_t kPayloadAreaBytes = 1024;
inline constexpr size_t kFrameBufferBytes = kHeaderRoom + kPayloadAreaBytes;
// An append longer than this goes out as its own frame straight from the caller's bytes;
// shorter ones are copied into the payload area.
inline constexpr size_t kDirectAppendAbove = 2 * kFrameBufferBytes;

// How long one frame write may wait while the peer takes no byte. A browser that stopped
// reading would otherwise hold its writer, socket and client record for ever; a slow but
// living peer makes progress and is never cut off by this bound.
inline constexpr std::chrono::milliseconds kFrameWriteStall{20'000};
// After the close frame: how long, and how many bytes, the connection reads and drops what
// the peer still sends before closing, so that the peer's unread input does not turn the close
// into a reset that could cost it the last frames.
inline constexpr std::chrono::milliseconds kCloseLinger{2'000};
inline constexpr size_t kCloseLingerBytes = 1 << 20;

enum class WriteState { open, failed, closeSent };

class Conn {
public:
  // Takes ownership of the connected socket fd (blocking or not; every write waits with
  // poll). stall bounds each frame write as kFrameWriteStall describes.
  explicit Conn(int fd, std::chrono::milliseconds stall = kFrameWriteStall);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  // Closes the socket if closeSocket() has not.
  ~Conn();

  // Opens a text message; writes nothing. Fails with the recorded failure when the write
  // state is failed, and with "websocket: close sent" after the close frame.
  base::Status openMessage();

  // Appends bytes to the open message, writing each frame as soon as the next byte needs its
  // room (or, for more than kDirectAppendAbove bytes, one frame of the area and all of bytes,
  // in one gathering write). Returns bytes.size(), or the first failure of this message, after
  // which nothing more is written. Empty bytes: 0, nothing written.
  base::Result<size_t> append(std::string_view bytes);

  // Writes what the area holds as the message's last frame (FIN set), even when empty.
  // Returns the first failure met by any frame of the message.
  base::Status finishMessage();

  // Writes the close frame 88 00 (no status, no reason); afterwards the state is close sent.
  // Fails, writing nothing, when the state is failed or close sent already.
  base::Status sendClose();

  // Releases the socket; later calls do nothing. After a close frame it first ends the write
  // side and reads and drops the peer's input until end of stream, kCloseLinger or
  // kCloseLingerBytes, whichever comes first.
  void closeSocket();

  WriteState state() const { return state_; }
  int fd() const { return fd_; }

private:
  base::Status writeFrame(bool fin, uint8_t opcode, std::string_view direct);
  base::Status writeAll(const uint8_t* head, size_t headLen, std::string_view tail);
  base::Status fail(base::Error e);

  int fd_;
  std::chrono::milliseconds stall_;
  WriteState state_ = WriteState::open;
  base::Error failure_;
  bool messageOpen_ = false;
  uint8_t opcode_ = 1;
  size_t fill_ = 0;
  // Header room, then the payload area; every frame's header is written right in front of
  // its payload so that header and payload leave in one write.
  std::array<uint8_t, kFrameBufferBytes> buf_;
};

} // namespace websocket
