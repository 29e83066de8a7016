#include "static/ranges.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.h"

namespace staticfiles {
namespace {

// Range elements and their numbers are trimmed of blanks and line ends.
std::string_view trimBlank(std::string_view s) {
  return base::trim(s, base::kBlanksAndLineEnds);
}

// Digits only (no sign), at least one, and the value fits in int64_t.
bool parseCount(std::string_view s, int64_t& out) {
  if (s.empty())
    return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10)
      return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

} // namespace

RangeRequest parseRange(std::string_view value, int64_t size) {
  RangeRequest out;
  if (value.empty())
    return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    out.kind = RangeRequest::Invalid;
    return out;
  }
  out.kind = RangeRequest::Ranges;
  bool skippedNoOverlap = false;
  std::string_view rest = value.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view element = trimBlank(rest.substr(0, comma));
    if (!element.empty()) {
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) {
        out.kind = RangeRequest::Invalid;
        break;
      }
      std::string_view first = trimBlank(element.substr(0, dash));
      std::string_view last = trimBlank(element.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        int64_t count = 0;
        if (!parseCount(last, count)) {
          out.kind = RangeRequest::Invalid;
          break;
        }
        if (count == 0) {
          skippedNoOverlap = true;
        } else {
          if (count > size)
            count = size;
          r.start = size - count;
          r.length = count;
        }
      } else {
        int64_t a = 0;
        if (!parseCount(first, a)) {
          out.kind = RangeRequest::Invalid;
          break;
        }
        if (a >= size) {
          skippedNoOverlap = true;
        } else {
          int64_t b = size - 1;
          if (!last.empty()) {
            if (!parseCount(last, b) || b < a) {
              out.kind = RangeRequest::Invalid;
              break;
            }
            if (b >= size)
              b = size - 1;
          }
          r.start = a;
          r.length = b - a + 1;
        }
      }
      // An empty file turns every suffix range into a zero-length one; it overlaps nothing.
      if (r.length > 0)
        out.ranges.push_back(r);
      else
        skippedNoOverlap = true;
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  if (out.kind == RangeRequest::Invalid) {
    out.ranges.clear();
  } else if (out.ranges.empty() && skippedNoOverlap) {
    out.kind = RangeRequest::NoOverlap;
  }
  return out;
}

int64_t totalLength(const std::vector<ByteRange>& ranges) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    if (r.length > std::numeric_limits<int64_t>::max() - sum)
      return std::numeric_limits<int64_t>::max();
    sum += r.length;
  }
  return sum;
}

std::string contentRange(const ByteRange& r, int64_t size) {
  // Laid out on the stack (room for three numbers of at most 20 characters each, which
  // to_chars is never given more than) and copied into the string once.
  constexpr size_t kNumber = 20;
  char buf[6 + 3 * kNumber + 2];
  std::memcpy(buf, "bytes ", 6);
  char* p = std::to_chars(buf + 6, buf + 6 + kNumber, r.start).ptr;
  *p++ = '-';
  p = std::to_chars(p, p + kNumber, r.start + r.length - 1).ptr;
  *p++ = '/';
  p = std::to_chars(p, p + kNumber, size).ptr;
  return std::string(buf, p);
}

} // namespace staticfiles
