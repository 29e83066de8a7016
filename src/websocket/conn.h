// The write direction of one server-side WebSocket connection: the socket, its frame buffer
// and its write state. Exactly one thread (the client's writer) uses a Conn; nothing ever
// reads WebSocket frames from it. Calls POSIX sockets and base only; logs nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/uio.h>

#include "base/error.h"
#include "base/message.h"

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

// sendTextMessages gathers the frames of several messages into one write, up to this many
// pieces (frame headers and slices of message bytes) and frame headers per write. A message
// needs at most 5 headers and 15 pieces (see conn.cpp), so every write carries at least one
// whole message; a message under 1 KiB takes 3 pieces, so 64 of them share one write.
inline constexpr size_t kGatherPieces = 192;
inline constexpr size_t kGatherFrames = 96;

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

  // Sends each message as one text message whose payload is its bytes followed by suffix, in
  // order, never interleaved. The frames are byte for byte those that openMessage,
  // append(message), append(suffix), finishMessage would write for each in turn; they are
  // gathered, whole frames of whole messages, into as few writes as kGatherPieces allows,
  // straight from the messages' bytes (the frame buffer is not used). Success once every frame
  // has been written. The first failed write moves the state to failed and is returned; what
  // was written before it is a prefix of the same bytes, and nothing more is written. Fails at
  // once, writing nothing, when the state is failed (the recorded failure) or close sent, or
  // while a message is open. No messages: success, nothing written.
  base::Status sendTextMessages(std::span<const base::Message> messages, std::string_view suffix);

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
  // Writes every byte of iov[0..count) (count <= IOV_MAX), in order; iov is consumed.
  base::Status writeGather(iovec* iov, size_t count);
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
