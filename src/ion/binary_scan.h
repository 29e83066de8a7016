// Field decoding for the Ion binary reader over bytes already in memory: VarUInt and VarInt
// fields inside a scalar's representation, and the UTF-8 check for strings. Pure functions of
// their input; they call nothing outside the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ion::scan {

// Bytes [p, end) of a representation still to be read.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
};

enum class Status : uint8_t {
  kOk,
  kShort,    // the field runs past end; the cursor has not moved
  kTooLarge, // the value needs more than 64 bits (63 and a sign for VarInt), or the field is
             // longer than kMaxFieldBytes; the cursor has not moved
};

// Zero padding is legal but nothing sane writes a field this long.
inline constexpr size_t kMaxFieldBytes = 32;

// Reads a VarUInt at c.p. kOk moves c.p past it.
inline Status varUInt(Cursor& c, uint64_t& out) {
  if (c.p < c.end && (*c.p & 0x80)) { // nearly every field name and length is one byte
    out = *c.p++ & 0x7F;
    return Status::kOk;
  }
  uint64_t v = 0;
  for (const uint8_t* p = c.p; p < c.end; ++p) {
    if (static_cast<size_t>(p - c.p) == kMaxFieldBytes || (v >> 57) != 0)
      return Status::kTooLarge;
    v = (v << 7) | (*p & 0x7F);
    if (*p & 0x80) {
      c.p = p + 1;
      out = v;
      return Status::kOk;
    }
  }
  return Status::kShort;
}

// Reads a VarInt at c.p (sign in bit 6 of the first byte). A negative zero reads as 0.
// kOk moves c.p past it.
inline Status varInt(Cursor& c, int64_t& out) {
  if (c.p == c.end)
    return Status::kShort;
  const uint8_t first = *c.p;
  const bool negative = (first & 0x40) != 0;
  uint64_t v = first & 0x3F;
  const uint8_t* p = c.p;
  if (!(first & 0x80)) {
    for (++p;; ++p) {
      if (p == c.end)
        return Status::kShort;
      if (static_cast<size_t>(p - c.p) == kMaxFieldBytes || (v >> 56) != 0)
        return Status::kTooLarge;
      v = (v << 7) | (*p & 0x7F);
      if (*p & 0x80)
        break;
    }
  }
  if (v > static_cast<uint64_t>(INT64_MAX))
    return Status::kTooLarge;
  c.p = p + 1;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return Status::kOk;
}

// The index of the first byte of s that does not start a well-formed UTF-8 sequence (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or n when all of s is well formed.
inline size_t invalidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Most sensor text is ASCII: check eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint8_t lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0)
        lo = 0xA0; // overlong
      else if (c == 0xED)
        hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0)
        lo = 0x90; // overlong
      else if (c == 0xF4)
        hi = 0x8F; // above U+10FFFF
    } else {
      return i;
    }
    if (n - i <= more || s[i + 1] < lo || s[i + 1] > hi)
      return i;
    for (size_t k = 2; k <= more; ++k)
      if ((s[i + k] & 0xC0) != 0x80)
        return i;
    i += more + 1;
  }
  return n;
}

} // namespace ion::scan
