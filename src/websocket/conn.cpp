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

// The faults FrameReader reports, in one place.
constexpr std::string_view kFaultReservedBits = "websocket: a frame with reserved bits set";
constexpr std::string_view kFaultReservedOpcode = "websocket: a frame with a reserved opcode";
constexpr std::string_view kFaultUnmasked = "websocket: an unmasked frame from the client";
constexpr std::string_view kFaultFragmentedControl = "websocket: a fragmented control frame";
constexpr std::string_view kFaultLongControl = "websocket: a control frame over 125 bytes";
constexpr std::string_view kFaultLoneContinuation =
    "websocket: a continuation frame with no message open";
constexpr std::string_view kFaultNestedMessage = "websocket: a new message inside a fragmented one";
constexpr std::string_view kFaultLength = "websocket: a frame length with its top bit set";
constexpr std::string_view kFaultCloseLength = "websocket: a close frame with a 1-byte payload";

base::Error writeError(int err) {
  return base::Error{"websocket: write: " + base::errnoText(err)};
}

// Moves msg's pieces past the n bytes a sendmsg took, so that the next call resumes where it
// stopped: whole pieces are dropped and a piece taken in part starts after what was taken.
void skipSent(msghdr& msg, size_t n) {
  while (msg.msg_iovlen > 0 && n >= msg.msg_iov[0].iov_len) {
    n -= msg.msg_iov[0].iov_len;
    ++msg.msg_iov;
    --msg.msg_iovlen;
  }
  if (msg.msg_iovlen == 0)
    return;
  msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + n;
  msg.msg_iov[0].iov_len -= n;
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
      skipSent(msg, static_cast<size_t>(n));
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

size_t controlFrame(uint8_t opcode, std::string_view payload, uint8_t* out) {
  size_t n = std::min(payload.size(), kMaxControlPayload);
  out[0] = static_cast<uint8_t>(kFin | opcode);
  out[1] = static_cast<uint8_t>(n); // unmasked
  if (n > 0) // an empty payload may have no storage at all (a null data pointer)
    std::memcpy(out + 2, payload.data(), n);
  return 2 + n;
}

FrameReader::Event FrameReader::feed(std::string_view& in) {
  if (done_)
    return last_;
  auto stop = [&](Kind kind, std::string_view payload) {
    done_ = true;
    last_ = Event{kind, payload};
    return last_;
  };
  for (;;) {
    if (!inPayload_) {
      while (headHave_ < headNeed_ && !in.empty()) {
        head_[headHave_++] = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        if (headHave_ != 2)
          continue;
        uint8_t b0 = head_[0], b1 = head_[1];
        bool fin = (b0 & kFin) != 0;
        uint8_t op = b0 & 0x0F;
        size_t len7 = b1 & 0x7F;
        // No extension is ever negotiated, so every RSV bit must be clear.
        if (b0 & 0x70)
          return stop(Kind::violation, kFaultReservedBits);
        if ((op >= 3 && op <= 7) || op >= 11)
          return stop(Kind::violation, kFaultReservedOpcode);
        if (!(b1 & 0x80))
          return stop(Kind::violation, kFaultUnmasked);
        if (op >= 8) {
          if (!fin)
            return stop(Kind::violation, kFaultFragmentedControl);
          if (len7 > kMaxControlPayload)
            return stop(Kind::violation, kFaultLongControl);
        } else {
          if (op == 0 && !fragmented_)
            return stop(Kind::violation, kFaultLoneContinuation);
          if (op != 0 && fragmented_)
            return stop(Kind::violation, kFaultNestedMessage);
          fragmented_ = !fin;
        }
        opcode_ = op;
        headNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      }
      if (headHave_ < headNeed_)
        return {};
      uint64_t len = head_[1] & 0x7F;
      size_t at = 2;
      if (len >= 126) {
        size_t bytes = len == 126 ? 2 : 8;
        len = 0;
        for (size_t i = 0; i < bytes; ++i)
          len = (len << 8) | head_[at++];
        if (len >> 63)
          return stop(Kind::violation, kFaultLength);
      }
      std::memcpy(mask_, head_ + at, 4);
      left_ = len;
      seen_ = 0;
      inPayload_ = true;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    if (opcode_ >= 8) {
      // Bounded by the check above: a control payload fits control_.
      for (size_t i = 0; i < n; ++i)
        control_[seen_ + i] = static_cast<uint8_t>(in[i]) ^ mask_[(seen_ + i) % 4];
    }
    in.remove_prefix(n);
    seen_ += n;
    left_ -= n;
    if (left_ > 0)
      return {};
    inPayload_ = false;
    headHave_ = 0;
    headNeed_ = 2;
    std::string_view payload(reinterpret_cast<const char*>(control_),
                             opcode_ >= 8 ? static_cast<size_t>(seen_) : 0);
    if (opcode_ == kOpPing)
      return Event{Kind::ping, payload};
    if (opcode_ == kOpCloseFrame) {
      if (payload.size() == 1)
        return stop(Kind::violation, kFaultCloseLength);
      return stop(Kind::close, payload);
    }
    // A pong or a piece of a data message: read and dropped.
    if (in.empty())
      return {};
  }
}

base::Status Conn::checkWritable() const {
  if (state_ == WriteState::failed)
    return failure_;
  if (state_ == WriteState::closeSent)
    return base::Error{"websocket: close sent"};
  if (messageOpen_)
    return base::Error{"websocket: a message is open"};
  return {};
}

base::Result<size_t> Conn::writeNow(iovec* iov, size_t count) {
  if (fd_ < 0) {
    (void)fail(base::Error{"websocket: write: socket closed"});
    return failure_;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  size_t total = 0;
  while (msg.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      total += static_cast<size_t>(n);
      skipSent(msg, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      break;
    (void)fail(writeError(errno));
    return failure_;
  }
  return total;
}

base::Result<Sent> Conn::trySendTextMessages(std::span<const base::Message> messages,
                                             std::string_view suffix, size_t offset) {
  if (auto st = checkWritable(); !st)
    return st.error();
  Gather g;
  size_t before = 0; // bytes of the sequence ahead of the chunk being laid out
  for (size_t next = 0; next < messages.size();) {
    g.pieceCount = 0;
    g.frameCount = 0;
    while (next < messages.size() && g.roomForMessage())
      g.addMessage(*messages[next++], suffix);
    size_t chunk = 0;
    for (size_t i = 0; i < g.pieceCount; ++i)
      chunk += g.pieces[i].iov_len;
    if (offset >= before + chunk) {
      before += chunk; // written by an earlier call
      continue;
    }
    // Laid out again exactly as before, so skipping what was written resumes mid-frame.
    size_t skip = offset - before;
    iovec* iov = g.pieces;
    size_t count = g.pieceCount;
    while (skip >= iov->iov_len) {
      skip -= iov->iov_len;
      ++iov;
      --count;
    }
    iov->iov_base = static_cast<char*>(iov->iov_base) + skip;
    iov->iov_len -= skip;
    base::Result<size_t> n = writeNow(iov, count);
    if (!n)
      return n.error();
    offset += n.value();
    if (offset < before + chunk)
      return Sent{offset, false};
    before += chunk;
  }
  return Sent{offset, true};
}

base::Result<Sent> Conn::trySendControl(std::span<const uint8_t> frame, size_t offset) {
  if (auto st = checkWritable(); !st)
    return st.error();
  iovec iov{const_cast<uint8_t*>(frame.data() + offset), frame.size() - offset};
  base::Result<size_t> n = writeNow(&iov, 1);
  if (!n)
    return n.error();
  offset += n.value();
  bool done = offset == frame.size();
  if (done && (frame[0] & 0x0F) == kOpClose)
    state_ = WriteState::closeSent;
  return Sent{offset, done};
}

ssize_t Conn::readAvailable(std::span<char> buf) {
  if (fd_ < 0)
    return -2;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

void Conn::shutdownWrite() {
  if (fd_ >= 0)
    ::shutdown(fd_, SHUT_WR);
}

void Conn::closeNow() {
  if (fd_ < 0)
    return;
  ::close(fd_);
  fd_ = -1;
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
