#include "websocket/conn.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#include "base/syserror.h"

namespace websocket {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kOpClose = 8;

base::Error writeError(int err) {
  return base::Error{"websocket: write: " + base::errnoText(err)};
}

// Milliseconds left until deadline, at least 0, as poll(2) takes them.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The header of an unmasked frame with a payload of len bytes: 2, 4 or 10 bytes.
size_t headerLength(uint64_t len) {
  return len <= 125 ? 2 : len <= 0xFFFF ? 4 : 10;
}

void putHeader(uint8_t* h, size_t headLen, bool fin, uint8_t opcode, uint64_t len) {
  h[0] = static_cast<uint8_t>((fin ? kFin : 0) | opcode);
  // The mask bit stays 0: a server never masks.
  if (headLen == 2) {
    h[1] = static_cast<uint8_t>(len);
  } else if (headLen == 4) {
    h[1] = 126;
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i)
      h[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  }
}

// The most one message (its bytes, then the suffix) can take. Bytes that pass through the area
// come from two pieces of at most kDirectAppendAbove each, 4152 bytes, which fill it four times
// before the final frame: five frames. Every frame is its header and at most two further
// pieces (the area holds at most one slice of each appended piece, and a direct frame follows
// an area that holds at most one slice).
constexpr size_t kMaxHeader = 10;
constexpr size_t kFramesPerMessage = 5;
constexpr size_t kPiecesPerMessage = 3 * kFramesPerMessage;
static_assert(kGatherFrames >= kFramesPerMessage && kGatherPieces >= kPiecesPerMessage);
static_assert(kGatherPieces <= IOV_MAX);

// The frames of several messages, laid out for one gathering write: the headers live here,
// the payload pieces point straight at the messages' bytes.
struct Gather {
  iovec pieces[kGatherPieces];
  uint8_t heads[kGatherFrames][kMaxHeader];
  size_t pieceCount = 0;
  size_t frameCount = 0;

  bool roomForMessage() const {
    return pieceCount + kPiecesPerMessage <= kGatherPieces &&
           frameCount + kFramesPerMessage <= kGatherFrames;
  }

  void addPiece(const void* bytes, size_t n) {
    if (n > 0)
      pieces[pieceCount++] = {const_cast<void*>(bytes), n};
  }

  void addFrame(bool fin, uint8_t opcode, std::span<const std::string_view> area, size_t fill,
                std::string_view direct) {
    uint64_t len = fill + direct.size();
    size_t headLen = headerLength(len);
    uint8_t* h = heads[frameCount++];
    putHeader(h, headLen, fin, opcode, len);
    addPiece(h, headLen);
    for (std::string_view slice : area)
      addPiece(slice.data(), slice.size());
    addPiece(direct.data(), direct.size());
  }

  // Frames text then suffix exactly as Conn's openMessage, two appends and finishMessage do,
  // except that the payload area holds references to the bytes instead of copies of them.
  void addMessage(std::string_view text, std::string_view suffix) {
    std::string_view area[2];
    size_t slices = 0, fill = 0;
    uint8_t opcode = 1;
    auto emit = [&](bool fin, std::string_view direct) {
      addFrame(fin, opcode, {area, slices}, fill, direct);
      slices = 0;
      fill = 0;
      opcode = 0;
    };
    for (std::string_view piece : {text, suffix}) {
      if (piece.size() > kDirectAppendAbove) {
        emit(false, piece);
        continue;
      }
      while (!piece.empty()) {
        if (fill == kPayloadAreaBytes)
          emit(false, {});
        size_t n = std::min(piece.size(), kPayloadAreaBytes - fill);
        assert(slices < 2);
        area[slices++] = piece.substr(0, n);
        fill += n;
        piece.remove_prefix(n);
      }
    }
    emit(true, {});
  }
};

} // namespace

Conn::Conn(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stall_(other.stall_), state_(other.state_),
      failure_(std::move(other.failure_)), messageOpen_(other.messageOpen_), opcode_(other.opcode_),
      fill_(other.fill_), buf_(other.buf_) {}

Conn::~Conn() {
  if (fd_ >= 0)
    ::close(fd_);
}

base::Status Conn::fail(base::Error e) {
  state_ = WriteState::failed;
  failure_ = std::move(e);
  return failure_;
}

base::Status Conn::openMessage() {
  if (state_ == WriteState::failed)
    return failure_;
  if (state_ == WriteState::closeSent)
    return base::Error{"websocket: close sent"};
  messageOpen_ = true;
  opcode_ = 1;
  fill_ = 0;
  return {};
}

base::Result<size_t> Conn::append(std::string_view bytes) {
  if (state_ == WriteState::failed)
    return failure_;
  if (!messageOpen_)
    return base::Error{"websocket: no open message"};
  if (bytes.size() > kDirectAppendAbove) {
    // Copying a large message through the 1 KiB area would cost one write per KiB; one frame
    // straight from the message's own bytes costs one gathering write.
    if (auto st = writeFrame(false, opcode_, bytes); !st)
      return st.error();
    fill_ = 0;
    opcode_ = 0;
    return bytes.size();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    if (fill_ == kPayloadAreaBytes) {
      // Written only now that a further byte needs room: a message whose payload ends exactly
      // at the area's end goes out as that one final frame.
      if (auto st = writeFrame(false, opcode_, {}); !st)
        return st.error();
      fill_ = 0;
      opcode_ = 0;
    }
    size_t n = std::min(bytes.size() - done, kPayloadAreaBytes - fill_);
    std::memcpy(buf_.data() + kHeaderRoom + fill_, bytes.data() + done, n);
    fill_ += n;
    done += n;
  }
  return bytes.size();
}

base::Status Conn::finishMessage() {
  if (state_ == WriteState::failed)
    return failure_;
  if (!messageOpen_)
    return base::Error{"websocket: no open message"};
  messageOpen_ = false;
  auto st = writeFrame(true, opcode_, {});
  fill_ = 0;
  return st;
}

base::Status Conn::sendTextMessages(std::span<const base::Message> messages,
                                    std::string_view suffix) {
  if (state_ == WriteState::failed)
    return failure_;
  if (state_ == WriteState::closeSent)
    return base::Error{"websocket: close sent"};
  if (messageOpen_)
    return base::Error{"websocket: a message is open"};
  // On the stack (about 4 KiB) rather than in the Conn: it lives only for this call.
  Gather g;
  for (size_t next = 0; next < messages.size();) {
    g.pieceCount = 0;
    g.frameCount = 0;
    while (next < messages.size() && g.roomForMessage())
      g.addMessage(*messages[next++], suffix);
    if (auto st = writeGather(g.pieces, g.pieceCount); !st)
      return st;
  }
  return {};
}

base::Status Conn::sendClose() {
  if (state_ == WriteState::failed)
    return failure_;
  if (state_ == WriteState::closeSent)
    return base::Error{"websocket: close sent"};
  const uint8_t frame[2] = {kFin | kOpClose, 0};
  if (auto st = writeAll(frame, sizeof frame, {}); !st)
    return st;
  state_ = WriteState::closeSent;
  return {};
}

base::Status Conn::writeFrame(bool fin, uint8_t opcode, std::string_view direct) {
  uint64_t len = fill_ + direct.size();
  size_t headLen = headerLength(len);
  uint8_t* h = buf_.data() + kHeaderRoom - headLen;
  putHeader(h, headLen, fin, opcode, len);
  return writeAll(h, headLen + fill_, direct);
}

base::Status Conn::writeAll(const uint8_t* head, size_t headLen, std::string_view tail) {
  iovec iov[2] = {{const_cast<uint8_t*>(head), headLen},
                  {const_cast<char*>(tail.data()), tail.size()}};
  return writeGather(iov, tail.empty() ? 1 : 2);
}

base::Status Conn::writeGather(iovec* iov, size_t count) {
  if (fd_ < 0)
    return fail(base::Error{"websocket: write: socket closed"});
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (msg.msg_iovlen > 0) {
    // MSG_DONTWAIT whatever the socket's mode, so that every wait goes through poll below
    // and is bounded by stall_; MSG_NOSIGNAL so that a vanished peer fails the write instead
    // of ending the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      size_t left = static_cast<size_t>(n);
      while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
        left -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen == 0)
        break;
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(writeError(errno));
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(stall_.count()));
    if (r == 0)
      return fail(base::Error{"websocket: write: the peer took no byte for " +
                              std::to_string(stall_.count()) + "ms"});
    if (r < 0 && errno != EINTR)
      return fail(writeError(errno));
    // Ready, or an error/hang-up that the next sendmsg reports with its errno.
  }
  return {};
}

void Conn::closeSocket() {
  if (fd_ < 0)
    return;
  if (state_ == WriteState::closeSent) {
    // Our FIN follows the close frame; the peer's own close then shows as end of stream.
    ::shutdown(fd_, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kCloseLinger;
    size_t dropped = 0;
    char sink[1024];
    while (dropped < kCloseLingerBytes) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<size_t>(n);
        continue;
      }
      if (n == 0)
        break;
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        break;
      int wait = msLeft(deadline);
      if (wait == 0)
        break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) == 0)
        break;
    }
  }
  ::close(fd_);
  fd_ = -1;
}

} // namespace websocket
