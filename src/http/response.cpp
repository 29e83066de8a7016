#include "http/response.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <vector>

#include "base/ascii.h"
#include "base/tokens.h"
#include "http/date.h"
#include "http/status.h"

namespace http {

namespace {

using base::lowerAscii;

// a before b in ASCII-case-folded order. Field names that share a prefix ("Content-") are
// nearly always spelled alike, so equal bytes are passed over before any folding.
bool lessFold(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i])
      continue;
    char x = lowerAscii(a[i]);
    char y = lowerAscii(b[i]);
    if (x != y)
      return x < y;
  }
  return a.size() < b.size();
}

bool hasCloseToken(const Headers& h) {
  // Most answers name no Connection field; they need no list of its values.
  if (!h.get("Connection"))
    return false;
  return base::listHasToken(h.values("Connection"), "close", base::ListForm::lenient);
}

// The answer's Date, formatted once per second per thread: the text changes only that often.
const std::string& currentDate() {
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    cached = httpDate(now);
    cachedAt = now;
  }
  return cached;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // The line is laid out with one resize and three copies rather than four appends, each of
  // which would check the room again.
  size_t at = out.size();
  out.resize(at + name.size() + 2 + value.size() + 2);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, ": ", 2);
  p += 2;
  std::memcpy(p, value.data(), value.size());
  // A CR or LF inside a value would end the field early and let the rest pass as a field or
  // a body of its own; they become spaces.
  // Two scans of the whole value are cheaper than a test per character, and almost no value
  // holds either.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    for (size_t i = 0; i < value.size(); ++i)
      if (p[i] == '\r' || p[i] == '\n')
        p[i] = ' ';
  }
  p += value.size();
  std::memcpy(p, "\r\n", 2);
}

std::string decimal(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string chunkLine(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf - 2, n, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return std::string(buf, r.ptr);
}

} // namespace

SocketResponse::SocketResponse(Output& out, const ParsedRequest& req, bool mustClose,
                               std::function<Connection()> surrender, DescriptorReserve* reserve)
    : out_(out), head_(req.request.method == "HEAD"),
      http11_(req.request.versionMajor > 1 ||
              (req.request.versionMajor == 1 && req.request.versionMinor >= 1)),
      closing_(mustClose || req.peerWantsClose), surrender_(std::move(surrender)),
      reserve_(reserve) {}

int SocketResponse::openDescriptor(const char* path, int flags) {
  return reserve_ ? reserve_->open(path, flags) : ResponseWriter::openDescriptor(path, flags);
}

void SocketResponse::handOn(int fd) {
  if (ownsFile(fd) && out_.adoptFile(fd))
    disownFile(fd);
}

bool SocketResponse::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void SocketResponse::writeHeader(int status) {
  if (wroteHeader_ || takenOver_)
    return;
  wroteHeader_ = true;
  status_ = (status < 100 || status > 999) ? 500 : status;
  if (const std::string_view* cl = header_.get("Content-Length")) {
    uint64_t n = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size() && !cl->empty()) {
      declared_ = true;
      declaredLength_ = n;
    } else {
      header_.remove("Content-Length"); // an unreadable length would mislead the peer
    }
  }
  if (hasCloseToken(header_))
    closing_ = true;
}

uint64_t SocketResponse::admit(uint64_t count) {
  if (!declared_ || bodyBytes_ + count <= declaredLength_)
    return count;
  // More than the handler announced would run into the next answer's bytes: cut it, and
  // report the write as failed so the handler stops.
  overflowed_ = true;
  closing_ = true;
  return declaredLength_ - bodyBytes_;
}

void SocketResponse::prepareHeader(bool complete) {
  bool addLength = false;
  uint64_t length = 0;
  header_.remove("Transfer-Encoding"); // the layer alone decides the framing
  if (!bodyAllowed()) {
    framing_ = Framing::none;
  } else if (head_) {
    framing_ = Framing::none;
    if (!declared_ && complete && bodyBytes_ > 0) {
      addLength = true;
      length = bodyBytes_;
    }
  } else if (declared_) {
    framing_ = Framing::length;
  } else if (complete) {
    framing_ = Framing::length;
    addLength = true;
    length = pending_.size();
  } else if (http11_) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::close;
    closing_ = true;
  }

  std::string& out = headerBytes_;
  out.reserve(256);
  out.append("HTTP/1.1 ");
  out.append(decimal(static_cast<uint64_t>(status_)));
  out.push_back(' ');
  std::string_view reason = statusText(status_);
  if (reason.empty())
    out.append("status code " + decimal(static_cast<uint64_t>(status_)));
  else
    out.append(reason);
  out.append("\r\n");
  // Handler fields in name order, so the same answer always has the same bytes; repeated
  // fields keep their order. An answer has a handful of fields: an insertion sort (stable)
  // over pointers on the stack costs no allocation; a longer list goes to the heap.
  const std::vector<HeaderField>& all = header_.fields();
  constexpr size_t kOnStack = 16;
  const HeaderField* onStack[kOnStack];
  std::vector<const HeaderField*> onHeap;
  const HeaderField** fields = onStack;
  if (all.size() > kOnStack) {
    onHeap.resize(all.size());
    fields = onHeap.data();
  }
  for (size_t i = 0; i < all.size(); ++i) {
    size_t j = i;
    for (; j > 0 && lessFold(all[i].name, fields[j - 1]->name); --j)
      fields[j] = fields[j - 1];
    fields[j] = &all[i];
  }
  for (size_t i = 0; i < all.size(); ++i)
    appendField(out, fields[i]->name, fields[i]->value);
  if (!header_.get("Date"))
    appendField(out, "Date", currentDate());
  if (addLength)
    appendField(out, "Content-Length", decimal(length));
  if (closing_ && http11_ && !hasCloseToken(header_))
    out.append("Connection: close\r\n");
  if (!closing_ && !http11_)
    out.append("Connection: keep-alive\r\n");
  if (framing_ == Framing::chunked)
    out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

bool SocketResponse::sendParts(const std::string_view* parts, size_t count, int flags) {
  if (!out_.sendBytes(parts, count, (flags & MSG_MORE) != 0)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool SocketResponse::flush(std::string_view extra, bool lastChunk, int flags) {
  bool ok;
  if (framing_ != Framing::chunked && !headerBytes_.empty() && framingTail_.empty() &&
      extra.empty()) {
    // An answer framed by its length whose head has not gone yet (nearly every answer) leaves
    // as one text: the held-back body joins the head, and the output keeps that string.
    headerBytes_.append(pending_);
    ok = out_.sendOwned(std::move(headerBytes_), (flags & MSG_MORE) != 0);
    if (!ok)
      failed_ = true;
  } else {
    std::string_view parts[6];
    size_t n = 0;
    parts[n++] = headerBytes_;
    parts[n++] = framingTail_;
    std::string size;
    uint64_t bodyLen = pending_.size() + extra.size();
    if (framing_ == Framing::chunked && bodyLen > 0) {
      size = chunkLine(bodyLen);
      parts[n++] = size;
    }
    parts[n++] = pending_;
    parts[n++] = extra;
    if (framing_ == Framing::chunked)
      parts[n++] = lastChunk ? (bodyLen > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n")
                             : (bodyLen > 0 ? "\r\n" : "");
    ok = sendParts(parts, n, flags);
  }
  sentHeader_ = true;
  headerBytes_.clear();
  headerBytes_.shrink_to_fit();
  framingTail_.clear();
  pending_.clear();
  return ok;
}

std::optional<bool> SocketResponse::startBody() {
  if (takenOver_)
    return false;
  if (!wroteHeader_)
    writeHeader(200);
  if (failed_ || overflowed_)
    return false;
  if (!bodyAllowed())
    return true;
  return std::nullopt;
}

bool SocketResponse::write(std::string_view bytes) {
  if (auto early = startBody())
    return *early;
  uint64_t take = admit(bytes.size());
  bytes = bytes.substr(0, static_cast<size_t>(take));
  bodyBytes_ += take;
  if (head_)
    return !overflowed_;
  if (pending_.size() + bytes.size() <= kResponseBufferBytes) {
    pending_.append(bytes);
    return !overflowed_;
  }
  if (!sentHeader_)
    prepareHeader(false);
  return flush(bytes, false, 0) && !overflowed_;
}

bool SocketResponse::flushBeforeFile(uint64_t count) {
  if (!sentHeader_)
    prepareHeader(false);
  // The header, held-back bytes and the chunk's size line leave first, marked as more to come
  // so that TCP can put them in one segment with the file's first bytes.
  if (framing_ == Framing::chunked) {
    std::string size = chunkLine(count);
    std::string_view parts[4] = {headerBytes_, framingTail_, {}, size};
    std::string bufferedChunk;
    if (!pending_.empty()) {
      bufferedChunk = chunkLine(pending_.size()) + pending_ + "\r\n";
      parts[2] = bufferedChunk;
    }
    bool ok = sendParts(parts, 4, MSG_MORE);
    sentHeader_ = true;
    headerBytes_.clear();
    framingTail_.clear();
    pending_.clear();
    return ok;
  }
  return flush({}, false, MSG_MORE);
}

bool SocketResponse::sendFile(int fd, off_t offset, size_t count) {
  if (auto early = startBody())
    return *early;
  count = static_cast<size_t>(admit(count));
  bodyBytes_ += count;
  if (head_ || count == 0)
    return !overflowed_;
  if (!flushBeforeFile(count))
    return false;
  handOn(fd);
  if (!out_.sendFile(fd, offset, count)) {
    // A failed write, or a file shorter than promised: the framing cannot be kept.
    failed_ = true;
    return false;
  }
  if (framing_ == Framing::chunked)
    framingTail_ = "\r\n";
  return !overflowed_;
}

bool SocketResponse::sendMultipart(int fd, const MultipartPlan& plan) {
  if (auto early = startBody())
    return *early;
  uint64_t length = multipartLength(plan);
  // The plan is handed on whole only where it cannot change the bytes: the body is framed by
  // the handler's length and fits in what that length still allows. Otherwise (chunks, or a
  // length that cuts it short) it goes part by part like any other body.
  bool whole = !head_ && declared_ && declaredLength_ - bodyBytes_ >= length;
  if (!whole)
    return ResponseWriter::sendMultipart(fd, plan);
  bodyBytes_ += length;
  if (!flushBeforeFile(length))
    return false;
  handOn(fd);
  if (!out_.sendMultipart(fd, plan)) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<Connection> SocketResponse::takeOver() {
  if (takenOver_ || wroteHeader_)
    return std::nullopt;
  takenOver_ = true;
  return surrender_();
}

bool SocketResponse::finish() {
  if (takenOver_)
    return false;
  if (!wroteHeader_)
    writeHeader(200);
  if (failed_)
    return false;
  if (!sentHeader_) {
    prepareHeader(true);
    flush({}, false, 0);
  } else if (framing_ == Framing::chunked) {
    flush({}, true, 0);
  } else if (!pending_.empty() || !framingTail_.empty()) {
    flush({}, false, 0);
  }
  if (declared_ && !head_ && bodyAllowed() && bodyBytes_ < declaredLength_)
    closing_ = true; // the peer still waits for bytes that will never come
  return !failed_ && !closing_;
}

} // namespace http
