// One server-side WebSocket connection: the socket, its frame buffer and its write state, and
// FrameReader, which reads what the peer sends just far enough to answer its control frames.
// Exactly one thread at a time uses a Conn (the loop thread that serves it). Calls POSIX
// sockets and base only; logs nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>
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

inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;
inline constexpr uint8_t kOpCloseFrame = 8;
// A control frame's payload limit; a control frame as the server sends it is at most 2 + 125.
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxControlFrame = 2 + kMaxControlPayload;

// Forms the unmasked control frame opcode (kOpPong or kOpCloseFrame) with payload
// (at most kMaxControlPayload bytes, longer is cut) into out; returns its length.
size_t controlFrame(uint8_t opcode, std::string_view payload, uint8_t* out);

// Where a non-blocking write left off: bytes of the whole sequence written so far, and whether
// that is all of it.
struct Sent {
  size_t offset = 0;
  bool done = false;
};

// Reads the frames a peer sends to a server (RFC 6455, section 5), just far enough to answer
// them: a ping's payload and a close frame's payload are kept (unmasked, in 125 bytes of its
// own), everything else is counted off and dropped, so a peer that floods data frames costs
// CPU, never memory. A pure incremental function of the bytes; it never touches a socket.
class FrameReader {
public:
  enum class Kind {
    needMore,  // every byte given was consumed; no ping, close or fault in them
    ping,      // a whole ping; payload is its application data (0 to 125 bytes)
    close,     // a whole close frame; payload is empty or a 2-byte status and a reason
    violation, // a frame breaks RFC 6455; payload is the fault's text
  };
  struct Event {
    Kind kind = Kind::needMore;
    // Valid until the next feed.
    std::string_view payload;
  };

  // Consumes bytes from the front of in, dropping pongs, text, binary and continuation frames,
  // and stops right after the first ping or close frame or at the first fault, leaving the
  // rest in in. Faults: an unmasked frame, a set RSV bit, a reserved opcode, a control frame
  // longer than 125 bytes or without FIN, a close payload of 1 byte, a length with its top
  // bit set, a continuation with no fragmented message open or a new message inside one.
  // After close or violation the reader is done: later feeds consume nothing and repeat it.
  Event feed(std::string_view& in);

private:
  bool done_ = false;
  Event last_;
  bool fragmented_ = false; // a text or binary message is open (its FIN not yet seen)
  uint8_t head_[14];
  size_t headHave_ = 0;
  size_t headNeed_ = 2;
  uint8_t opcode_ = 0;
  uint8_t mask_[4];
  uint64_t left_ = 0; // payload bytes still to come
  uint64_t seen_ = 0; // payload bytes already come, for the mask's position
  bool inPayload_ = false;
  uint8_t control_[kMaxControlPayload];
};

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

  // The reference framer: openMessage, append and finishMessage stream one message through
  // the frame buffer. The gateway itself sends only through sendTextMessages and
  // trySendTextMessages; the tests use these three to state the exact frames those must write
  // (see sendTextMessages), so they stay here, beside the code they pin down.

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

  // For a connection served by an event loop: the same frames, written without ever waiting.

  // Writes what the socket takes now of the bytes sendTextMessages(messages, suffix) would
  // write, starting offset bytes into them (what earlier calls wrote). Returns where it left
  // off; done once every byte is out. A failed write moves the state to failed and is
  // returned. Fails at once, writing nothing, in the cases sendTextMessages does.
  base::Result<Sent> trySendTextMessages(std::span<const base::Message> messages,
                                         std::string_view suffix, size_t offset);

  // Writes what the socket takes now of frame (a whole control frame from controlFrame)
  // starting offset bytes in. Once a close frame is all out the state is close sent. Fails
  // like trySendTextMessages.
  base::Result<Sent> trySendControl(std::span<const uint8_t> frame, size_t offset);

  // Reads what has arrived, at most buf.size() bytes, without waiting: the count (> 0); 0 at
  // the end of the peer's stream; -1 when nothing is there yet; -2 when the read failed
  // (reset). Never reads a closed socket (-2).
  ssize_t readAvailable(std::span<char> buf);

  // Ends the sending side (our FIN follows the last frame); reading goes on.
  void shutdownWrite();

  // Releases the socket at once, with no linger; later calls do nothing.
  void closeNow();

  WriteState state() const { return state_; }
  int fd() const { return fd_; }
  std::chrono::milliseconds stall() const { return stall_; }

private:
  base::Status writeFrame(bool fin, uint8_t opcode, std::string_view direct);
  base::Status writeAll(const uint8_t* head, size_t headLen, std::string_view tail);
  // Writes every byte of iov[0..count) (count <= IOV_MAX), in order; iov is consumed.
  base::Status writeGather(iovec* iov, size_t count);
  // Writes from iov[0..count) until the socket would block; returns the bytes written. iov is
  // consumed as far as written.
  base::Result<size_t> writeNow(iovec* iov, size_t count);
  base::Status checkWritable() const;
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
