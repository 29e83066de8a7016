#include "http/output.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace http {

namespace {

// One sendfile(2) call moves at most this much, so that a huge region never asks for more
// than the kernel takes at once.
constexpr size_t kSendfileStep = size_t{1} << 30;

// Runs of queued bytes are written with at most this many iovecs per call.
constexpr size_t kGatherParts = 16;

} // namespace

bool Output::sendMultipart(int fd, const MultipartPlan& plan) {
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    std::string head = multipartPartHead(plan, i);
    std::string_view part = head;
    if (!sendBytes(&part, 1, true) ||
        !sendFile(fd, plan.ranges[i].start, static_cast<size_t>(plan.ranges[i].count)))
      return false;
  }
  std::string end = multipartEnd(plan);
  std::string_view part = end;
  return sendBytes(&part, 1, false);
}

bool Output::adoptFile(int) {
  return false;
}

bool Output::sendOwned(std::string&& bytes, bool more) {
  std::string_view part = bytes;
  return sendBytes(&part, 1, more);
}

bool BlockingOutput::sendBytes(const std::string_view* parts, size_t count, bool more) {
  iovec iov[8];
  size_t n = 0;
  for (size_t i = 0; i < count && n < 8; ++i)
    if (!parts[i].empty())
      iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
  size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t w = ::sendmsg(fd_, &msg, (more ? MSG_MORE : 0) | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len)
      left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool BlockingOutput::sendFile(int fd, off_t offset, size_t count) {
  off_t off = offset;
  size_t left = count;
  while (left > 0) {
    ssize_t n = ::sendfile(fd_, fd, &off, std::min(left, kSendfileStep));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    if (n == 0)
      return false; // the file is shorter than promised
    left -= static_cast<size_t>(n);
  }
  return true;
}

OutputQueue::OpenFile::~OpenFile() {
  if (fd >= 0)
    ::close(fd);
}

std::shared_ptr<OutputQueue::OpenFile> OutputQueue::fileFor(int fd) {
  if (fd == lastFd_ && lastFile_)
    return lastFile_;
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return nullptr;
  lastFd_ = fd;
  lastFile_ = std::make_shared<OpenFile>(own);
  return lastFile_;
}

bool OutputQueue::adoptFile(int fd) {
  lastFd_ = fd;
  lastFile_ = std::make_shared<OpenFile>(fd);
  return true;
}

bool OutputQueue::sendBytes(const std::string_view* parts, size_t count, bool) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i)
    total += parts[i].size();
  if (total == 0)
    return true;
  // Small answers one after another (pipelined requests) share one piece, so they leave with
  // one write.
  if (empty() || pieces_.back().kind != Piece::Kind::bytes ||
      pieces_.back().data.size() + total > 64 * 1024) {
    pieces_.emplace_back();
  }
  std::string& data = pieces_.back().data;
  data.reserve(data.size() + total);
  for (size_t i = 0; i < count; ++i)
    data.append(parts[i]);
  heldBytes_ += total;
  return true;
}

bool OutputQueue::sendOwned(std::string&& bytes, bool more) {
  // Behind queued pieces the text may join the last one, as sendBytes() does; with nothing
  // queued it becomes the piece itself, which spares a copy of every answer's head.
  if (!empty() || bytes.empty()) {
    std::string_view part = bytes;
    return sendBytes(&part, 1, more);
  }
  heldBytes_ += bytes.size();
  pieces_.emplace_back().data = std::move(bytes);
  return true;
}

bool OutputQueue::sendFile(int fd, off_t offset, size_t count) {
  if (count == 0)
    return true;
  std::shared_ptr<OpenFile> file = fileFor(fd);
  if (!file)
    return false;
  Piece& p = pieces_.emplace_back();
  p.kind = Piece::Kind::file;
  p.file = std::move(file);
  p.offset = offset;
  p.left = count;
  return true;
}

bool OutputQueue::sendMultipart(int fd, const MultipartPlan& plan) {
  std::shared_ptr<OpenFile> file = fileFor(fd);
  if (!file)
    return false;
  Piece& p = pieces_.emplace_back();
  p.kind = Piece::Kind::multipart;
  p.file = std::move(file);
  p.plan = std::make_shared<const MultipartPlan>(plan);
  return true;
}

void OutputQueue::pop() {
  Piece& p = pieces_[head_];
  heldBytes_ -= p.kind == Piece::Kind::bytes ? p.data.size() : 0;
  p = Piece{};
  if (++head_ == pieces_.size())
    clear();
}

void OutputQueue::clear() {
  pieces_.clear();
  // Two pieces' room is kept: most answers are one piece, or a head and a file, and a
  // connection that answers again should not allocate (and then shrink) the list each time;
  // anything larger goes back.
  if (pieces_.capacity() > 2)
    pieces_.shrink_to_fit();
  head_ = 0;
  heldBytes_ = 0;
  endAnswer();
}

OutputQueue::Drain OutputQueue::drainBytes(int socket) {
  iovec iov[kGatherParts];
  size_t n = 0;
  size_t end = head_;
  while (end < pieces_.size() && n < kGatherParts && pieces_[end].kind == Piece::Kind::bytes) {
    Piece& p = pieces_[end++];
    iov[n++] = iovec{p.data.data() + p.sent, p.data.size() - p.sent};
  }
  // When a file follows, the kernel may hold these bytes back to fill a segment with its start.
  bool more = end < pieces_.size();
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  ssize_t w;
  do {
    w = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  } while (w < 0 && errno == EINTR);
  if (w < 0)
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? Drain::blocked : Drain::failed;
  size_t left = static_cast<size_t>(w);
  while (left > 0) {
    Piece& p = pieces_[head_];
    size_t take = std::min(left, p.data.size() - p.sent);
    p.sent += take;
    left -= take;
    if (p.sent == p.data.size())
      pop();
  }
  return Drain::done;
}

OutputQueue::Drain OutputQueue::drainFile(int socket, Piece& p) {
  while (p.left > 0) {
    ssize_t n =
        ::sendfile(socket, p.file->fd, &p.offset, static_cast<size_t>(std::min<uint64_t>(p.left, kSendfileStep)));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Drain::blocked : Drain::failed;
    }
    if (n == 0)
      return Drain::failed; // the file is shorter than promised
    p.left -= static_cast<uint64_t>(n);
  }
  return Drain::done;
}

OutputQueue::Drain OutputQueue::drainMultipart(int socket, Piece& p) {
  const MultipartPlan& plan = *p.plan;
  for (;;) {
    while (p.sent < p.data.size()) {
      ssize_t w;
      do {
        // The part's file bytes (or nothing, after the end) follow the head.
        w = ::send(socket, p.data.data() + p.sent, p.data.size() - p.sent,
                   MSG_NOSIGNAL | MSG_DONTWAIT | (p.left > 0 ? MSG_MORE : 0));
      } while (w < 0 && errno == EINTR);
      if (w < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Drain::blocked : Drain::failed;
      p.sent += static_cast<size_t>(w);
    }
    if (Drain d = drainFile(socket, p); d != Drain::done)
      return d;
    if (p.nextPart > plan.ranges.size())
      return Drain::done;
    // Only the head of the part about to go out is held.
    p.data = p.nextPart < plan.ranges.size() ? multipartPartHead(plan, p.nextPart)
                                             : multipartEnd(plan);
    p.sent = 0;
    if (p.nextPart < plan.ranges.size()) {
      p.offset = plan.ranges[p.nextPart].start;
      p.left = plan.ranges[p.nextPart].count;
    }
    ++p.nextPart;
  }
}

OutputQueue::Drain OutputQueue::drain(int socket) {
  while (!empty()) {
    Piece& p = pieces_[head_];
    Drain d;
    switch (p.kind) {
    case Piece::Kind::bytes:
      d = drainBytes(socket);
      break;
    case Piece::Kind::file:
      d = drainFile(socket, p);
      if (d == Drain::done)
        pop();
      break;
    case Piece::Kind::multipart:
      d = drainMultipart(socket, p);
      if (d == Drain::done)
        pop();
      break;
    }
    if (d != Drain::done)
      return d;
  }
  return Drain::done;
}

} // namespace http
