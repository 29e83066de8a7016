// DecodedValue and renderJson: every rendering rule, applied as each piece of a value is added.
// Containers are kept on explicit stacks, so the depth of a value never reaches the thread's
// stack.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "convert/convert.h"

namespace convert {
namespace {

// What the escaper must look at: 0 copies the byte, 1 is a short escape or \u00XX, 2 starts a
// UTF-8 sequence to check.
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b)
    t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b)
    t[b] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The small writes below run a few dozen times per value; left to itself GCC calls them.
#define IONRELAY_INLINE inline __attribute__((always_inline))

} // namespace

// Writes at the end of a DecodedValue's text. Each write first makes room and then copies with
// a raw pointer, since a value is hundreds of small pieces and std::string's append checks
// cost more than the copies themselves. The string's own size is the room; the writer keeps
// its position in a register and hands it back to the DecodedValue when it goes. Its address
// is never passed to a call out of line (those take the buffer and an offset), so that the
// compiler can keep it in registers.
class JsonOut {
public:
  JsonOut(std::string& buf, size_t& used)
      : buf_(buf), used_(used), w_(buf.data() + used), end_(buf.data() + buf.size()) {}
  ~JsonOut() { used_ = offset(); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // Bytes written so far, and a return to an earlier point to write over what follows it.
  size_t offset() const { return static_cast<size_t>(w_ - buf_.data()); }
  void rewind(size_t offset) { w_ = buf_.data() + offset; }

  // Room for n more bytes at the returned pointer; advance() then commits what was written.
  IONRELAY_INLINE char* room(size_t n) {
    if (static_cast<size_t>(end_ - w_) < n) {
      size_t used = offset();
      resumeAt(used, grow(buf_, used + n));
    }
    return w_;
  }
  // For a call out of line that writes: it takes the buffer and the offset, and the writer
  // goes on at the offset it returns.
  std::string& buffer() { return buf_; }
  void resumeAt(size_t offset) { resumeAt(offset, buf_.data()); }
  IONRELAY_INLINE void advance(size_t n) { w_ += n; }
  IONRELAY_INLINE void put(char c) {
    *room(1) = c;
    ++w_;
  }
  // Most pieces are a few bytes long, which copyShort() moves without a call.
  IONRELAY_INLINE void put(const char* p, size_t n) {
    copyShort(room(n), p, n);
    w_ += n;
  }
  IONRELAY_INLINE void put(std::string_view s) { put(s.data(), s.size()); }
  template <size_t N> IONRELAY_INLINE void lit(const char (&s)[N]) {
    std::memcpy(room(N - 1), s, N - 1);
    w_ += N - 1;
  }
  void fill(char c, size_t n) {
    char* w = room(n);
    if (n > 16)
      std::memset(w, c, n);
    else
      for (size_t i = 0; i < n; ++i)
        w[i] = c;
    w_ += n;
  }

private:
  // Makes buf hold at least size bytes; returns its (new) start.
  static __attribute__((noinline)) char* grow(std::string& buf, size_t size) {
    buf.resize(std::max({buf.size() * 2, size, size_t{256}}));
    return buf.data();
  }
  IONRELAY_INLINE void resumeAt(size_t offset, char* start) {
    w_ = start + offset;
    end_ = start + buf_.size();
  }
  std::string& buf_;
  size_t& used_;
  char* w_;
  char* end_;
};

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF), or 0 when the byte at p does not start one.
size_t wellFormedLength(const uint8_t* p, const uint8_t* end) {
  size_t avail = static_cast<size_t>(end - p);
  uint8_t b = p[0];
  auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF)
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3 || !cont(p[2]))
      return 0;
    uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3]))
      return 0;
    uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

size_t writeLongOrEscapedString(std::string& buf, size_t offset, std::string_view text);

// The string text; a key (kKey) with the colon after it.
template <bool kKey = false> IONRELAY_INLINE void writeString(JsonOut& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() <= 32) {
    // Keys, symbols and most sensor strings are short and need no escape: one check of all
    // their bytes, then one write, here where the caller's writer is in registers.
    uint8_t classes = 0;
    for (size_t i = 0; i < text.size(); ++i)
      classes |= kByteClass[p[i]];
    if (classes == 0) {
      constexpr size_t kAfter = kKey ? 1 : 0;
      char* w = out.room(text.size() + 2 + kAfter);
      w[0] = '"';
      copyShort(w + 1, text.data(), text.size());
      w[text.size() + 1] = '"';
      if constexpr (kKey)
        w[text.size() + 2] = ':';
      out.advance(text.size() + 2 + kAfter);
      return;
    }
  }
  out.resumeAt(writeLongOrEscapedString(out.buffer(), out.offset(), text));
  if constexpr (kKey)
    out.put(':');
}

// Every string writeString() does not write itself: the text is copied in runs between the
// bytes that need a look, each of which is escaped, replaced or checked as UTF-8.
// Writes at offset of buf and returns the offset after the string.
__attribute__((noinline)) size_t writeLongOrEscapedString(std::string& buf, size_t offset,
                                                          std::string_view text) {
  JsonOut out(buf, offset);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  out.put('"');
  while (p < end) {
    const uint8_t* run = p;
    // Four bytes a step while none needs a look; long strings are mostly such runs.
    while (end - p >= 4 &&
           (kByteClass[p[0]] | kByteClass[p[1]] | kByteClass[p[2]] | kByteClass[p[3]]) == 0)
      p += 4;
    while (p < end && kByteClass[*p] == 0)
      ++p;
    out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end)
      break;
    uint8_t b = *p;
    if (kByteClass[b] == 1) {
      switch (b) {
      case '"':
        out.lit("\\\"");
        break;
      case '\\':
        out.lit("\\\\");
        break;
      case '\b':
        out.lit("\\b");
        break;
      case '\t':
        out.lit("\\t");
        break;
      case '\n':
        out.lit("\\n");
        break;
      case '\f':
        out.lit("\\f");
        break;
      case '\r':
        out.lit("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
        out.put(esc, 6);
      }
      }
      ++p;
      continue;
    }
    size_t n = wellFormedLength(p, end);
    if (n == 0) {
      // Each byte outside a well-formed sequence is replaced on its own, so a broken sequence
      // costs exactly as many replacement characters as it has bytes.
      out.lit("\\ufffd");
      ++p;
    } else if (n == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source, so they are escaped for browsers.
      out.lit(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.put(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out.put('"');
  return out.offset();
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 characters of every 12-bit group as they lie in memory, so that three bytes
// take two lookups and one four-byte store.
constexpr auto kBase64Pairs = [] {
  std::array<uint16_t, 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    auto first = static_cast<uint8_t>(kAlphabet[v >> 6]);
    auto second = static_cast<uint8_t>(kAlphabet[v & 63]);
    t[v] = static_cast<uint16_t>(kLittleEndian ? first | second << 8 : first << 8 | second);
  }
  return t;
}();

// The four characters of the 24-bit group v.
IONRELAY_INLINE void writeBase64Group(char* w, uint32_t v) {
  uint32_t hi = kBase64Pairs[v >> 12], lo = kBase64Pairs[v & 4095];
  uint32_t four = kLittleEndian ? hi | lo << 16 : hi << 16 | lo;
  std::memcpy(w, &four, 4);
}

void writeBase64(JsonOut& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t length = 2 + (n + 2) / 3 * 4;
  char* w = out.room(length);
  *w++ = '"';
  size_t i = 0;
  // Three bytes a step, read as one 32-bit word while a fourth byte follows them.
  for (; i + 4 <= n; i += 3) {
    uint32_t word;
    std::memcpy(&word, p + i, 4);
    if constexpr (kLittleEndian)
      word = __builtin_bswap32(word);
    writeBase64Group(w, word >> 8);
    w += 4;
  }
  for (; i + 3 <= n; i += 3) {
    writeBase64Group(w, uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2]);
    w += 4;
  }
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    w[3] = '=';
    w += 4;
  }
  *w = '"';
  out.advance(length);
}

IONRELAY_INLINE void writeUnsigned(JsonOut& out, uint64_t v) {
  char* w = out.room(20);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 20, v).ptr - w));
}

IONRELAY_INLINE void writeSigned(JsonOut& out, int64_t v) {
  char* w = out.room(20);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 20, v).ptr - w));
}

// Digits are copied as this many bytes at once, which covers the 17 digits a double needs
// at most; the plain form of a float is written into kPlainFloatRoom bytes of room: the
// digits, and kDigitsCopy more for the zeros or the digits after the point.
constexpr size_t kDigitsCopy = 24;
constexpr size_t kPlainFloatRoom = 2 * kDigitsCopy;

// Magnitudes from 1e-6 up to 1e21 are written in plain form, the rest in exponent form.
constexpr double kPlainLow = 1e-6;
constexpr double kPlainEnd = 1e21;
bool inPlainRange(double magnitude) {
  return magnitude >= kPlainLow && magnitude < kPlainEnd;
}

// The shortest significant digits that read back as a finite, non-zero magnitude m, and the
// decimal exponent of the first one. The digits are chars[start .. start + count).
struct ShortestDigits {
  // Room beyond the digits, so that they can be copied as a fixed kDigitsCopy bytes from any
  // digit (the first one at most at chars[7]).
  char chars[48];
  size_t start = 0;
  size_t count = 0;
  int exponent = 0;
  const char* digits() const { return chars + start; }
};

// Powers of ten that binary64 holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The eight decimal digits of v < 10^8, leading zeros included, one per byte of the result
// from the lowest byte up (the first digit in the lowest byte), as values 0-9. Each step
// splits every lane of the word in two at once: the quotient by 10^4, by 100 and by 10 come
// from a multiplication and a shift, exact for lanes below 10^4 (10486 / 2^20) and below 100
// (103 / 2^10), which every lane is.
IONRELAY_INLINE uint64_t eightDigits(uint64_t v) {
  uint64_t x = v / 10000 | (v % 10000) << 32;
  uint64_t hundreds = (x * 10486 >> 20) & 0x0000007F0000007F;
  x = hundreds | (x - hundreds * 100) << 16;
  uint64_t tens = (x * 103 >> 10) & 0x000F000F000F000F;
  return tens | (x - tens * 10) << 8;
}

// Stores the eight digits eightDigits() gave as characters at w, the first one first.
IONRELAY_INLINE void storeDigits(char* w, uint64_t digits) {
  digits += 0x3030303030303030; // '0' in every byte
  if constexpr (!kLittleEndian)
    digits = __builtin_bswap64(digits);
  std::memcpy(w, &digits, 8);
}

// Most readings are short decimals (21.34, 0.4886), and for those the digits come from one
// multiplication and one check instead of the general algorithm. A candidate r / 10^k with
// r < 2^53 and k <= 22 reads back exactly when the division of the two exact doubles gives m,
// since that division rounds correctly like reading the text does. Two different decimals of
// at most 15 significant digits never read as the same binary64 number (within the normal
// range), so a candidate of at most 15 digits that reads back is the only one of its length
// and none shorter exists: it is the shortest. Anything else takes std::to_chars.
bool shortDecimalDigits(double m, ShortestDigits& out) {
  // Within the plain form's range, which writeFloat() counts on.
  constexpr double kShortEnd = 1e15;
  static_assert(kShortEnd <= kPlainEnd);
  if (!(m >= kPlainLow && m < kShortEnd))
    return false;
  // floor(log10(m)), or one less: log10(2) is just above 78913 / 2^18. m is normal here, so
  // its binary exponent is in its bits.
  int binaryExponent = static_cast<int>(std::bit_cast<uint64_t>(m) >> 52) - 1023;
  int e = (binaryExponent * 78913) >> 18; // an arithmetic shift: the floor also below zero
  int k = 14 - e;                         // scales m to 15 digits (16 when e was one too small)
  double scaled = m * kExactPow10[k];
  if (scaled >= 1e15 && k > 0)
    scaled = m * kExactPow10[--k];
  if (!(scaled < 1e15))
    return false;
  // Rounded half up, exactly, since scaled is below 2^50; only a candidate, checked next.
  auto r = static_cast<uint64_t>(scaled + 0.5);
  if (static_cast<double>(r) / kExactPow10[k] != m)
    return false;
  // r is at most 10^15, so its digits are those of two eight-digit halves. The leading zeros
  // of the first half and the trailing zeros of the whole are found by counting zero bytes.
  // A reading of up to seven digits leaves the second half zero, which needs no splitting.
  uint64_t lowHalf = r % 100000000;
  uint64_t high = eightDigits(r / 100000000), low = lowHalf == 0 ? 0 : eightDigits(lowHalf);
  if (high == 0)
    return false; // r below 10^8, which the scaling above never gives
  size_t leading = static_cast<size_t>(std::countr_zero(high)) / 8;
  size_t trailing = low == 0 ? 8 + static_cast<size_t>(std::countl_zero(high)) / 8
                             : static_cast<size_t>(std::countl_zero(low)) / 8;
  storeDigits(out.chars, high);
  storeDigits(out.chars + 8, low);
  out.start = leading;
  out.count = 16 - leading - trailing;
  out.exponent = static_cast<int>(15 - leading) - k; // the first digit's power of ten
  return true;
}

// Powers of ten up to 10^22 as 128-bit integers.
constexpr std::array<unsigned __int128, 23> makePow10Wide() {
  std::array<unsigned __int128, 23> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i)
    t[i] = t[i - 1] * 10;
  return t;
}
constexpr std::array<unsigned __int128, 23> kPow10Wide = makePow10Wide();

// The shortest digits of m when they are 16 or 17, worked out exactly in integers, for m from
// 1e-6 to 2^53 (where m x 10^k and its neighbours' midpoints fit 128 bits, k <= 22). With m =
// f x 2^q, scaled by 10^k so that m x 10^k = v lies in [10^16, 10^17), every number that
// reads back as m lies within half a unit in the last place of it: in [v - h, v + h], ends
// included when f is even (reading rounds half to even), where v = 2f x 10^k / 2^s, h = 10^k /
// 2^s and s = 1 - q. The integers in that range are the 17-digit candidates, the multiples of
// ten among them the 16-digit ones; of the shortest kind, the one nearest v is taken. Declines
// (false) whenever the answer could be shorter than 16 digits (a multiple of 100 in range), or
// would need a rule this does not spell out: m a power of two (the range below it is half as
// wide), v halfway between two candidates. std::to_chars then decides.
bool longDecimalDigits(double m, ShortestDigits& out) {
  if (!(m >= 1e-6 && m < 9007199254740992.0))
    return false;
  const uint64_t bits = std::bit_cast<uint64_t>(m);
  const uint64_t f = (bits & ((uint64_t{1} << 52) - 1)) | uint64_t{1} << 52;
  if (f == uint64_t{1} << 52)
    return false;
  const int binaryExponent = static_cast<int>(bits >> 52) - 1023;
  const int s = 1 - (binaryExponent - 52); // 1 to 73 in this range
  int k = std::min(16 - ((binaryExponent * 78913) >> 18), 22);
  using Wide = unsigned __int128;
  Wide scaled = Wide{2 * f} * kPow10Wide[static_cast<size_t>(k)];
  if ((scaled >> s) >= Wide{100000000000000000}) // the estimate of log10(m) was one too small
    scaled = Wide{2 * f} * kPow10Wide[static_cast<size_t>(--k)];
  const uint64_t integral = static_cast<uint64_t>(scaled >> s);
  if (integral < 10000000000000000 || integral >= 100000000000000000)
    return false;
  const Wide half = kPow10Wide[static_cast<size_t>(k)];
  const Wide mask = (Wide{1} << s) - 1;
  const bool endsIncluded = (f & 1) == 0;
  // The integers in range: from lowest to highest.
  const Wide below = scaled - half, above = scaled + half;
  uint64_t lowest = static_cast<uint64_t>(below >> s);
  if ((below & mask) != 0 || !endsIncluded)
    ++lowest;
  uint64_t highest = static_cast<uint64_t>(above >> s);
  if ((above & mask) == 0 && !endsIncluded)
    --highest;
  if (highest / 100 * 100 >= lowest)
    return false; // 15 digits or fewer may do
  // v's distance above integral, against one half, in units of 2^-s.
  const Wide fraction = scaled & mask;
  const Wide halfUnit = Wide{1} << (s - 1);
  uint64_t chosen;
  size_t count;
  if (highest / 10 * 10 >= lowest) {
    // v's distance above the multiple of ten below it, against five.
    const uint64_t down = integral / 10 * 10;
    const uint64_t units = integral - down;
    if (units == 5 && fraction == 0)
      return false;
    chosen = units < 5 ? down : down + 10;
    count = 16;
  } else {
    if (fraction == halfUnit)
      return false;
    chosen = fraction < halfUnit ? integral : integral + 1;
    count = 17;
  }
  if (chosen < lowest || chosen > highest)
    return false;
  char* end = std::to_chars(out.chars, out.chars + 20, chosen).ptr;
  if (end != out.chars + 17)
    return false; // rounded up to 10^17
  out.start = 0;
  out.count = count;
  out.exponent = 16 - k; // the first digit's power of ten
  return true;
}

// The shortest digits when no exact path above gives them.
void generalShortestDigits(double m, ShortestDigits& out) {
  if (longDecimalDigits(m, out))
    return;
  // Scientific form yields the shortest round-trip digits as d[.ddd]e±XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific);
  const char* p = buf;
  out.start = 0;
  out.count = 0;
  while (*p != 'e') {
    if (*p != '.')
      out.chars[out.count++] = *p;
    ++p;
  }
  ++p; // 'e'
  bool negative = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  out.exponent = negative ? -exp : exp;
}

// The plain form of the digits s. It is at most 24 characters (five zeros after "0." and 17
// digits, or 21 digits before the point), so it is written with fixed-size copies into room
// for more, which the compiler turns into a few stores, and only the length of the text is
// kept.
IONRELAY_INLINE void writePlainDigits(JsonOut& out, const ShortestDigits& s) {
  const char* digits = s.digits();
  size_t count = s.count;
  int point = s.exponent + 1; // digits before the decimal point
  char* w = out.room(kPlainFloatRoom);
  if (point <= 0) {
    size_t zeros = static_cast<size_t>(-point); // at most 5, since magnitude >= 1e-6
    std::memcpy(w, "0.", 2);
    std::memset(w + 2, '0', 8);
    std::memcpy(w + 2 + zeros, digits, kDigitsCopy);
    out.advance(2 + zeros + count);
  } else if (static_cast<size_t>(point) >= count) {
    std::memcpy(w, digits, kDigitsCopy);
    std::memset(w + count, '0', kDigitsCopy);
    out.advance(static_cast<size_t>(point));
  } else {
    std::memcpy(w, digits, kDigitsCopy);
    w[point] = '.';
    std::memcpy(w + point + 1, digits + point, kDigitsCopy);
    out.advance(count + 1);
  }
}

// Finite x: the shortest digits that read back as x, in exponent form below 1e-6 and from
// 1e21 on, in plain form between.
void writeFloat(JsonOut& out, double x) {
  if (std::signbit(x)) // -0 included, written "-0"
    out.put('-');
  double magnitude = std::fabs(x);
  ShortestDigits s;
  // A short decimal lies inside the plain form's range, so it needs no second look at it.
  if (shortDecimalDigits(magnitude, s)) {
    writePlainDigits(out, s);
    return;
  }
  if (magnitude == 0) {
    out.put('0');
    return;
  }
  generalShortestDigits(magnitude, s);
  if (inPlainRange(magnitude)) {
    writePlainDigits(out, s);
    return;
  }
  const char* digits = s.digits();
  out.put(digits[0]);
  if (s.count > 1) {
    out.put('.');
    out.put(digits + 1, s.count - 1);
  }
  int exp = s.exponent;
  out.put('e');
  out.put(exp < 0 ? '-' : '+');
  writeUnsigned(out, static_cast<uint64_t>(exp < 0 ? -exp : exp));
}

// Coefficient c x 10^exponent without an exponent: trailing zeros after the point dropped,
// zero as 0 whatever its sign and exponent. digits are the magnitude's, without leading zeros.
void writeDecimal(JsonOut& out, bool negative, std::string_view d, int32_t exponent) {
  if (d == "0") {
    out.put('0');
    return;
  }
  if (negative)
    out.put('-');
  if (exponent >= 0) {
    out.put(d);
    out.fill('0', static_cast<size_t>(exponent));
    return;
  }
  uint64_t k = static_cast<uint64_t>(-static_cast<int64_t>(exponent));
  std::string_view whole, frac;
  size_t leadingZeros = 0;
  if (d.size() > k) {
    whole = d.substr(0, d.size() - k);
    frac = d.substr(d.size() - k);
  } else {
    leadingZeros = k - d.size();
    frac = d;
  }
  while (!frac.empty() && frac.back() == '0')
    frac.remove_suffix(1);
  if (whole.empty())
    out.put('0');
  else
    out.put(whole);
  if (frac.empty())
    return; // only when whole held digits, since a non-zero coefficient has one
  out.put('.');
  out.fill('0', leadingZeros);
  out.put(frac);
}

// The digits of an integer's magnitude: its big digits, or those of its 64-bit magnitude.
std::string_view magnitudeDigits(const ion::Int& i, char (&buf)[24]) {
  if (!i.digits.empty())
    return i.digits;
  if (i.magnitude < 100000000) {
    // A sensor's counters and coefficients are short: their digits come from one split of
    // all eight at once, and the leading zeros are counted instead of skipped one by one.
    uint64_t digits = eightDigits(i.magnitude);
    size_t leading = i.magnitude == 0 ? 7 : static_cast<size_t>(std::countr_zero(digits)) / 8;
    storeDigits(buf, digits);
    return std::string_view(buf + leading, 8 - leading);
  }
  return std::string_view(buf,
                          static_cast<size_t>(std::to_chars(buf, buf + 24, i.magnitude).ptr - buf));
}

// A NaN or an infinity is written as a 0 byte and a letter, which the rest of the text never
// holds (control characters in strings are escaped), so renderJson() finds the first one in
// output order after the members of every map have been put in order.
constexpr char kBadFloatMark = '\0';

// Keys compare as unsigned bytes, a prefix first.
// Keys are short, so a byte loop beats a call to memcmp.
IONRELAY_INLINE bool keyLess(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = std::min(na, nb);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
  return na < nb;
}

IONRELAY_INLINE bool keyEqual(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb)
    return false;
  for (size_t i = 0; i < na; ++i)
    if (a[i] != b[i])
      return false;
  return true;
}

} // namespace

void DecodedValue::clear() {
  used_ = 0;
  nodes_ = 0;
  textBytes_ = 0;
  badFloats_ = 0;
  open_.clear();
  members_.clear();
  keysUsed_ = 0;
  hasPendingKey_ = false;
}

void DecodedValue::reserve(size_t jsonBytes) {
  if (json_.size() < jsonBytes)
    json_.resize(jsonBytes);
}

void DecodedValue::growKeys(size_t more) {
  keys_.resize(std::max(keys_.size() * 2, keysUsed_ + more + 64));
}

// Writes what goes before a value: the comma after an earlier sibling and, in a map, the key.
// The value is then written through out.
IONRELAY_INLINE void DecodedValue::beginValue(JsonOut& out) {
  ++nodes_;
  if (open_.empty()) {
    if (out.offset() != 0) { // a second top-level value replaces the first
      clear();
      nodes_ = 1;
      out.rewind(0);
    }
    return;
  }
  Open& o = open_.back();
  if (o.children++ != 0)
    out.put(',');
  if (!o.map)
    return;
  if (!hasPendingKey_) // a caller bug; the empty key keeps the text valid
    key({});
  hasPendingKey_ = false;
  const char* k = keys_.data() + pendingKeyOffset_;
  if (o.ordered && members_.size() > o.firstMember) {
    const Member& last = members_.back();
    if (!keyLess(keys_.data() + last.keyOffset, last.keyLength, k, pendingKeyLength_))
      o.ordered = false;
  }
  members_.push_back(Member{pendingKeyOffset_, pendingKeyLength_, out.offset(), 0});
  writeString<true>(out, std::string_view(k, pendingKeyLength_));
}

// Marks the end of the value just written, which in a map ends the member's text.
IONRELAY_INLINE void DecodedValue::endValue(const JsonOut& out) {
  if (!open_.empty() && open_.back().map)
    members_.back().end = out.offset();
}

void DecodedValue::addNull() {
  JsonOut out(json_, used_);
  beginValue(out);
  out.lit("null");
  endValue(out);
}

void DecodedValue::addBool(bool value) {
  JsonOut out(json_, used_);
  beginValue(out);
  if (value)
    out.lit("true");
  else
    out.lit("false");
  endValue(out);
}

void DecodedValue::addInteger(int64_t value) {
  JsonOut out(json_, used_);
  beginValue(out);
  writeSigned(out, value);
  endValue(out);
}

void DecodedValue::addInteger(const ion::Int& value) {
  JsonOut out(json_, used_);
  beginValue(out);
  textBytes_ += value.digits.size();
  if (value.negative && !value.isZero())
    out.put('-');
  char buf[24];
  out.put(magnitudeDigits(value, buf));
  endValue(out);
}

void DecodedValue::addFloat(double value) {
  JsonOut out(json_, used_);
  beginValue(out);
  if (!std::isfinite(value)) {
    out.put(kBadFloatMark);
    out.put(std::isnan(value) ? 'N' : value > 0 ? '+' : '-');
    ++badFloats_;
  } else {
    writeFloat(out, value);
  }
  endValue(out);
}

void DecodedValue::addDecimal(const ion::Decimal& value) {
  JsonOut out(json_, used_);
  beginValue(out);
  const ion::Int& c = value.coefficient;
  textBytes_ += c.digits.size();
  char buf[24];
  // A zero coefficient renders as 0 whatever its sign.
  writeDecimal(out, c.negative && !c.isZero(), magnitudeDigits(c, buf), value.exponent);
  endValue(out);
}

void DecodedValue::addTimestamp() {
  JsonOut out(json_, used_);
  beginValue(out);
  out.lit("{}");
  endValue(out);
}

void DecodedValue::addSymbol(std::optional<std::string_view> text, int64_t localSid) {
  JsonOut out(json_, used_);
  beginValue(out);
  out.lit("{\"Text\":");
  if (text) {
    textBytes_ += text->size();
    writeString(out, *text);
  } else {
    out.lit("null");
  }
  out.lit(",\"LocalSID\":");
  writeSigned(out, localSid);
  out.lit(",\"Source\":null}");
  endValue(out);
}

void DecodedValue::addString(std::string_view bytes) {
  JsonOut out(json_, used_);
  beginValue(out);
  textBytes_ += bytes.size();
  writeString(out, bytes);
  endValue(out);
}

void DecodedValue::addBytes(std::string_view bytes) {
  JsonOut out(json_, used_);
  beginValue(out);
  textBytes_ += bytes.size();
  writeBase64(out, bytes);
  endValue(out);
}

void DecodedValue::beginContainer(bool map) {
  JsonOut out(json_, used_);
  beginValue(out);
  open_.push_back(Open{out.offset(), members_.size(), keysUsed_, 0, map, true});
  out.put(map ? '{' : '[');
}

void DecodedValue::end() {
  if (open_.empty())
    return;
  Open o = open_.back();
  open_.pop_back();
  hasPendingKey_ = false;
  JsonOut out(json_, used_);
  if (!o.map) {
    if (o.children == 0) {
      out.rewind(o.start); // a list without elements is absent
      out.lit("null");
    } else {
      out.put(']');
    }
  } else {
    if (!o.ordered)
      out.resumeAt(orderMembers(o, out.offset()));
    out.put('}');
    members_.resize(o.firstMember);
    keysUsed_ = o.keysStart;
  }
  endValue(out);
}

// True when lastOrder_ is the order of map: the values of one stream mostly have the same
// fields in the same order, so the order found for the last map that needed one is kept and
// used again when this map's keys are the same, in the same order.
IONRELAY_INLINE bool DecodedValue::hasLastOrder(const Open& map) const {
  const Member* m = members_.data() + map.firstMember;
  size_t count = members_.size() - map.firstMember;
  // The map's keys lie one after the other from keysStart, in stream order (the keys of maps
  // nested in it are gone when those end), so they compare with the last map's in one go.
  std::string_view streamKeys(keys_.data() + map.keysStart, keysUsed_ - map.keysStart);
  if (count != lastOrderLengths_.size() || streamKeys != lastOrderKeys_)
    return false;
  size_t i = 0;
  while (i < count && m[i].keyLength == lastOrderLengths_[i])
    ++i;
  return i == count;
}

// Fills lastOrder_ with the members of map to keep, in key order: of each key only the member
// that came last in the stream.
void DecodedValue::findOrder(const Open& map) {
  const char* keys = keys_.data();
  const Member* m = members_.data() + map.firstMember;
  size_t count = members_.size() - map.firstMember;
  std::string_view streamKeys(keys + map.keysStart, keysUsed_ - map.keysStart);
  // Ordered by key, then by stream position, so the last of equal keys comes last.
  auto before = [keys, m](size_t a, size_t b) {
    const Member &ma = m[a], &mb = m[b];
    if (keyEqual(keys + ma.keyOffset, ma.keyLength, keys + mb.keyOffset, mb.keyLength))
      return a < b;
    return keyLess(keys + ma.keyOffset, ma.keyLength, keys + mb.keyOffset, mb.keyLength);
  };
  std::vector<size_t>& order = lastOrder_;
  order.resize(count);
  for (size_t i = 0; i < count; ++i)
    order[i] = i;
  if (count <= 16) {
    // Sensor structs have a handful of fields, where insertion sort beats std::sort.
    for (size_t i = 1; i < count; ++i) {
      size_t v = order[i], j = i;
      for (; j > 0 && before(v, order[j - 1]); --j)
        order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count) {
      const Member &a = m[order[i]], &b = m[order[i + 1]];
      if (keyEqual(keys + a.keyOffset, a.keyLength, keys + b.keyOffset, b.keyLength))
        continue; // a later member has the same key
    }
    order[kept++] = order[i];
  }
  order.resize(kept);
  lastOrderKeys_.assign(streamKeys);
  lastOrderLengths_.clear();
  for (size_t i = 0; i < count; ++i)
    lastOrderLengths_.push_back(m[i].keyLength);
}

// Rewrites the members of map (its text from after '{' up to end) in key order; returns where
// they end now.
size_t DecodedValue::orderMembers(const Open& map, size_t end) {
  JsonOut out(json_, end);
  if (!hasLastOrder(map))
    findOrder(map);
  const Member* m = members_.data() + map.firstMember;
  size_t from = map.start + 1;
  // The members' text is copied aside into room kept from map to map (moved_ only grows).
  const size_t length = out.offset() - from;
  if (moved_.size() < length)
    moved_.resize(std::max(length, moved_.size() * 2));
  std::memcpy(moved_.data(), json_.data() + from, length);
  out.rewind(from);
  // The members kept and the commas between them take no more room than all the members did,
  // so the room is asked for once.
  char* const begin = out.room(length);
  char* w = begin;
  for (size_t i = 0; i < lastOrder_.size(); ++i) {
    const Member& a = m[lastOrder_[i]];
    if (i != 0)
      *w++ = ',';
    copyShort(w, moved_.data() + (a.begin - from), a.end - a.begin);
    w += a.end - a.begin;
  }
  out.advance(static_cast<size_t>(w - begin));
  return out.offset();
}

base::Status renderJson(const DecodedValue& data, std::string& message) {
  message.clear();
  if (data.empty())
    return base::Error{"json: empty value"};
  std::string_view text(data.json_.data(), data.used_);
  if (data.badFloats_ != 0) {
    // Marks inside members that a later equal key replaced are gone with them.
    size_t at = text.find(kBadFloatMark);
    if (at != std::string_view::npos) {
      char kind = text[at + 1];
      return base::Error{kind == 'N'   ? "json: unsupported value: NaN"
                         : kind == '+' ? "json: unsupported value: +Inf"
                                       : "json: unsupported value: -Inf"};
    }
  }
  // clear() above and append() here skip the overlap checks and tail moves of assign().
  message.append(text);
  // A container left open (a caller bug) is closed here, so the text stays valid JSON.
  for (size_t i = data.open_.size(); i-- > 0;)
    message += data.open_[i].map ? '}' : ']';
  return {};
}

base::Result<std::string> renderJson(const DecodedValue& data) {
  std::string message;
  if (base::Status rendered = renderJson(data, message); !rendered)
    return rendered.error();
  return message;
}

} // namespace convert
