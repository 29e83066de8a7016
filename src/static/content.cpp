#include "static/content.h"

#include <cerrno>
#include <sys/random.h>
#include <unistd.h>

#include "static/answers.h"
#include "static/content_type.h"
#include "static/preconditions.h"
#include "static/ranges.h"

namespace staticfiles {
namespace {

// 30 random bytes as 60 lower-case hexadecimal digits; "" if the kernel gives no randomness.
std::string newBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

} // namespace

void serveContent(http::ResponseWriter& w, const http::Request& r, int fd,
                  std::string_view fileName, const struct stat& st) {
  setLastModified(w, st);
  std::string_view rangeField;
  if (checkPreconditions(w, r, st, rangeField))
    return;

  // Positional reads leave the file offset alone, so there is nothing to rewind after
  // sniffing: every later copy names its own offset.
  std::string_view type = typeByExtension(extensionOf(fileName));
  if (type.empty()) {
    char buf[kSniffLength];
    ssize_t n;
    do {
      n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // A read failure sniffs as empty data; copying the body will meet the same failure and
    // end the connection.
    type = sniffContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.header().set("Content-Type", std::string(type));

  const int64_t size = st.st_size;
  RangeRequest ranges = parseRange(rangeField, size);
  if (ranges.kind == RangeRequest::Invalid)
    return http::plainError(w, 416, kInvalidRange);
  if (ranges.kind == RangeRequest::NoOverlap) {
    // Some clients send a Range with every request; an empty file is then simply sent whole.
    if (size != 0) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      return http::plainError(w, 416, kNoOverlap);
    }
    ranges.ranges.clear();
  }
  if (totalLength(ranges.ranges) > size)
    ranges.ranges.clear();

  int status = 200;
  int64_t sendSize = size;
  http::MultipartPlan plan;
  if (ranges.ranges.size() == 1) {
    status = 206;
    sendSize = ranges.ranges[0].length;
    w.header().set("Content-Range", contentRange(ranges.ranges[0], size));
  } else if (ranges.ranges.size() > 1) {
    plan.boundary = newBoundary();
    if (plan.boundary.empty())
      return http::plainError(w, 500, kInternal);
    status = 206;
    plan.partType = std::string(type);
    plan.fileSize = static_cast<uint64_t>(size);
    plan.ranges.reserve(ranges.ranges.size());
    for (const ByteRange& br : ranges.ranges)
      plan.ranges.push_back({br.start, static_cast<uint64_t>(br.length)});
    sendSize = static_cast<int64_t>(http::multipartLength(plan));
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  if (r.method == "HEAD")
    return;

  if (plan.ranges.empty()) {
    int64_t start = ranges.ranges.empty() ? 0 : ranges.ranges[0].start;
    if (sendSize > 0)
      w.sendFile(fd, start, static_cast<size_t>(sendSize));
    return;
  }
  w.sendMultipart(fd, plan);
}

} // namespace staticfiles
