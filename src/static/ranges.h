// Reading the "Range" field of a request against a file's size, and the exact size of a
// multipart/byteranges body. Pure computation; calls nothing outside the standard library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace staticfiles {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0; // always at least 1
};

struct RangeRequest {
  enum Kind {
    Whole,     // no Range field (empty text): send the whole file
    Ranges,    // ranges holds one or more ranges, each inside the file, in the order asked
    Invalid,   // the field breaks the syntax: 416 "invalid range"
    NoOverlap, // every range starts at or after the end of the file: 416 "...failed to overlap"
  };
  Kind kind = Whole;
  std::vector<ByteRange> ranges;
};

// Reads a Range field value for a file of size bytes (size >= 0). Only "bytes=" ranges are
// understood; elements are separated by "," and may be empty; numbers are decimal digits only
// and must fit in 63 bits. An element that starts at or after size, or asks for the last 0
// bytes, is skipped as not overlapping; "bytes=" with no element at all gives Ranges with no
// range, which the caller treats as the whole file. The count of ranges is bounded by the
// length of value (each takes at least two bytes of it).
RangeRequest parseRange(std::string_view value, int64_t size);

// The sum of the lengths; it is compared with the file size to refuse ranges that ask for more
// bytes than the file has. Saturates instead of overflowing.
int64_t totalLength(const std::vector<ByteRange>& ranges);

// "bytes START-END/SIZE", the Content-Range value of r.
std::string contentRange(const ByteRange& r, int64_t size);

} // namespace staticfiles
