#include "ion/text_lex.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <optional>

#include "ion/limits.h"

namespace ion::text {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool isBin(char c) {
  return c == '0' || c == '1';
}

// Decodes one UTF-8 sequence strictly; returns U+FFFD for anything malformed.
uint32_t decodeRune(const uint8_t* b, size_t n) {
  uint8_t c = b[0];
  if (c < 0x80)
    return c;
  size_t len;
  uint32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (n < len)
    return 0xFFFD;
  for (size_t i = 1; i < len; ++i) {
    if ((b[i] & 0xC0) != 0x80)
      return 0xFFFD;
    r = (r << 6) | (b[i] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return 0xFFFD;
  return r;
}

// Whether quoteRune shows code point r as itself. Every code point is, except the C0 and C1
// controls, DEL, the soft hyphen, the zero-width and direction marks (U+200B-U+200F,
// U+202A-U+202E), the line and paragraph separators, the byte order mark, the private-use
// area U+E000-U+F8FF and everything from U+F0000 up.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0xAD)
    return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000)
    return false;
  return true;
}

} // namespace

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

int digitValue(char c) {
  return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Consumes digits (as accepted by isD) with single underscores between them, from t[p]
// (already known to be a digit). On an underscore not followed by a digit, sets errorAt.
template <class IsDigit>
bool digitRun(std::string_view t, size_t& p, IsDigit isD, size_t& errorAt) {
  size_t n = t.size();
  while (p < n) {
    if (isD(t[p])) {
      ++p;
    } else if (t[p] == '_') {
      if (p + 1 < n && isD(t[p + 1])) {
        p += 2;
      } else {
        errorAt = p + 1;
        return false;
      }
    } else {
      break;
    }
  }
  return true;
}

const std::string kTooManyDigits =
    "ion: syntax error: number of more than " + std::to_string(kMaxIntegerDigits) + " digits";

// Fills out from decimal digits (no sign; leading zeros allowed). False beyond the bound.
bool setDecimalDigits(Int& out, std::string_view digits) {
  size_t z = 0;
  while (z < digits.size() && digits[z] == '0')
    ++z;
  digits.remove_prefix(z);
  out.digits.clear();
  out.magnitude = 0;
  if (digits.size() > kMaxIntegerDigits)
    return false;
  uint64_t v = 0;
  bool fits = true;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) {
      fits = false;
      break;
    }
    v = v * 10 + d;
  }
  if (fits)
    out.magnitude = v;
  else
    out.digits.assign(digits);
  return true;
}

// Fills out from digits of radix 16 or 2 (no sign, no underscores). False beyond the bound.
bool setRadixDigits(Int& out, std::string_view digits, int radix) {
  size_t z = 0;
  while (z < digits.size() && digits[z] == '0')
    ++z;
  digits.remove_prefix(z);
  out.digits.clear();
  out.magnitude = 0;
  size_t bitsPerDigit = radix == 16 ? 4 : 1;
  if (digits.size() * bitsPerDigit <= 64) {
    uint64_t v = 0;
    for (char c : digits)
      v = (v << bitsPerDigit) | static_cast<uint64_t>(digitValue(c));
    out.magnitude = v;
    return true;
  }
  // More bits than decimal digits would be allowed is refused before GMP does any work.
  if (digits.size() * bitsPerDigit > kMaxIntegerDigits * 4)
    return false;
  std::string z0(digits);
  mpz_t v;
  mpz_init(v);
  mpz_set_str(v, z0.c_str(), radix);
  std::string dec(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(dec.data(), 10, v);
  mpz_clear(v);
  dec.resize(std::strlen(dec.c_str()));
  if (dec.size() > kMaxIntegerDigits)
    return false;
  out.digits = std::move(dec);
  return true;
}

} // namespace

std::string quoteRune(const uint8_t* bytes, size_t n) {
  uint32_t r = decodeRune(bytes, n);
  std::string out = "'";
  static const char hex[] = "0123456789abcdef";
  switch (r) {
  case '\a':
    out += "\\a";
    break;
  case '\b':
    out += "\\b";
    break;
  case '\f':
    out += "\\f";
    break;
  case '\n':
    out += "\\n";
    break;
  case '\r':
    out += "\\r";
    break;
  case '\t':
    out += "\\t";
    break;
  case '\v':
    out += "\\v";
    break;
  case '\'':
    out += "\\'";
    break;
  case '\\':
    out += "\\\\";
    break;
  default:
    if (isPrintable(r)) {
      appendUtf8(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
    } else {
      int digits = r > 0xFFFF ? 8 : 4;
      out += r > 0xFFFF ? "\\U" : "\\u";
      for (int i = digits - 1; i >= 0; --i)
        out.push_back(hex[(r >> (4 * i)) & 15]);
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

// The answers of timestampFault and its parts: t.size() when the token is a valid timestamp;
// kOutOfRange when it is well formed but names no instant (month 13, February 30, 24:00); the
// index of the first character at fault; or t.size() + 1 when the token ended too early (the
// character after it is at fault).
constexpr size_t kOutOfRange = std::string_view::npos;

// Reads fixed-width digit fields of a timestamp token.
struct TimestampScan {
  std::string_view t;

  // A fault at index i; at or past the end it means the token ended too early.
  size_t fault(size_t i) const { return i >= t.size() ? t.size() + 1 : i; }
  // The fault at the first non-digit among t[p, p + count), or kAllDigits.
  static constexpr size_t kAllDigits = std::string_view::npos;
  size_t digits(size_t p, size_t count) const {
    for (size_t i = p; i < p + count; ++i)
      if (i >= t.size() || !isDigit(t[i]))
        return fault(i);
    return kAllDigits;
  }
  // The value of t[p, p + count), known to be digits.
  int num(size_t p, size_t count) const {
    int v = 0;
    for (size_t i = p; i < p + count; ++i)
      v = v * 10 + (t[i] - '0');
    return v;
  }
};

// The date of a timestamp token (YYYYT, YYYY-MMT, YYYY-MM-DD, then optionally T): the answer
// when the token ends within it or is at fault there; nullopt when a time of day follows the
// 'T' at index 11, with dateOk telling whether the date exists.
std::optional<size_t> dateOutcome(const TimestampScan& s, bool& dateOk) {
  std::string_view t = s.t;
  const size_t n = t.size();
  if (size_t e = s.digits(0, 4); e != TimestampScan::kAllDigits)
    return e;
  int year = s.num(0, 4);
  if (n > 4 && t[4] == 'T')
    return n == 5 ? (year == 0 ? kOutOfRange : n) : 5;
  if (n <= 4 || t[4] != '-')
    return s.fault(4);
  if (size_t e = s.digits(5, 2); e != TimestampScan::kAllDigits)
    return e;
  int month = s.num(5, 2);
  if (n <= 7)
    return n + 1;
  if (t[7] == 'T') {
    if (n != 8)
      return s.fault(8);
    return (year == 0 || month < 1 || month > 12) ? kOutOfRange : n;
  }
  if (t[7] != '-')
    return s.fault(7);
  if (size_t e = s.digits(8, 2); e != TimestampScan::kAllDigits)
    return e;
  int day = s.num(8, 2);
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  dateOk = year != 0 && month >= 1 && month <= 12 && day >= 1 &&
           day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (n == 10)
    return dateOk ? n : kOutOfRange;
  if (t[10] != 'T')
    return s.fault(10);
  if (n == 11)
    return dateOk ? n : kOutOfRange;
  return std::nullopt;
}

// The time of day from index 11 (hh:mm, optionally :ss and a fraction) and the offset that
// must follow it (Z or +hh:mm / -hh:mm): the answer, given whether the date exists.
size_t timeOutcome(const TimestampScan& s, bool dateOk) {
  std::string_view t = s.t;
  const size_t n = t.size();
  if (size_t e = s.digits(11, 2); e != TimestampScan::kAllDigits)
    return e;
  if (n <= 13 || t[13] != ':')
    return s.fault(13);
  if (size_t e = s.digits(14, 2); e != TimestampScan::kAllDigits)
    return e;
  bool timeOk = s.num(11, 2) <= 23 && s.num(14, 2) <= 59;
  size_t p = 16;
  if (p < n && t[p] == ':') {
    if (size_t e = s.digits(17, 2); e != TimestampScan::kAllDigits)
      return e;
    timeOk = timeOk && s.num(17, 2) <= 59;
    p = 19;
    if (p < n && t[p] == '.') {
      ++p;
      if (p >= n || !isDigit(t[p]))
        return s.fault(p);
      while (p < n && isDigit(t[p]))
        ++p;
    }
  }
  if (p >= n)
    return n + 1; // the offset is missing: the character after the token is at fault
  if (t[p] == 'Z') {
    ++p;
  } else if (t[p] == '+' || t[p] == '-') {
    if (size_t e = s.digits(p + 1, 2); e != TimestampScan::kAllDigits)
      return e;
    if (p + 3 >= n || t[p + 3] != ':')
      return s.fault(p + 3);
    if (size_t e = s.digits(p + 4, 2); e != TimestampScan::kAllDigits)
      return e;
    timeOk = timeOk && s.num(p + 1, 2) <= 23 && s.num(p + 4, 2) <= 59;
    p += 6;
  } else {
    return s.fault(p);
  }
  if (p != n)
    return s.fault(p);
  return dateOk && timeOk ? n : kOutOfRange;
}

// checkTimestamp's full judgement of a token: an answer as kOutOfRange describes.
size_t timestampFault(std::string_view t) {
  TimestampScan s{t};
  bool dateOk = false;
  if (std::optional<size_t> outcome = dateOutcome(s, dateOk))
    return *outcome;
  return timeOutcome(s, dateOk);
}

} // namespace

bool toDouble(std::string_view text, double& fv) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), fv);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the binary64 range (or below its smallest subnormal): strtod gives the
    // infinity or the zero that the value rounds to, which from_chars leaves unset.
    std::string copy(text);
    fv = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

namespace {

// The eight bytes at p as a number whose lowest byte is p[0].
uint64_t eightBytes(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    x = __builtin_bswap64(x);
  return x;
}

// Eight characters laid out as a form says, a '0' of the form standing for a digit and any
// other character for itself: the form's bytes as eightBytes() gives them, and a mask of the
// bytes that are no digit.
struct Form {
  uint64_t bytes = 0;
  uint64_t others = 0;
  constexpr explicit Form(const char (&form)[9]) {
    for (size_t i = 0; i < 8; ++i) {
      bytes |= uint64_t{static_cast<uint8_t>(form[i])} << (8 * i);
      others |= form[i] == '0' ? 0 : uint64_t{0xFF} << (8 * i);
    }
  }
};

// The pairs of digits in the eight bytes at p, which form lays out: byte i of the result is
// the number the digits at i and i + 1 make, for each i where form has two; nullopt when a
// byte is not what form asks.
std::optional<uint64_t> digitPairs(const char* p, const Form& form) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  uint64_t x = eightBytes(p) ^ form.bytes; // a digit becomes its value, a right character 0
  // A byte above 9 has its high half set, or gets it set by adding 6 (a byte of 0xFA or
  // more carries into the next one, but is wrong already).
  if ((((x | (x + 0x0606060606060606)) & kHigh) | (x & form.others)) != 0)
    return std::nullopt;
  return x * 10 + (x >> 8); // every byte at most 9, so no byte carries into the next
}

} // namespace

size_t commonTimestampLength(const char* s, const char* end) {
  const size_t n = static_cast<size_t>(end - s);
  if (n < 20)
    return 0;
  // YYYY-MM-DDTHH:MM:SS in three overlapping words of eight bytes.
  static constexpr Form kDate("0000-00-"), kTime("00T00:00"), kSeconds("00:00:00");
  std::optional<uint64_t> date = digitPairs(s, kDate);
  std::optional<uint64_t> time = digitPairs(s + 8, kTime);
  std::optional<uint64_t> seconds = digitPairs(s + 11, kSeconds);
  if (!date || !time || !seconds)
    return 0;
  auto pair = [](uint64_t pairs, int i) { return static_cast<int>(pairs >> (8 * i) & 0xFF); };
  int century = pair(*date, 0), yy = pair(*date, 2), month = pair(*date, 5);
  int day = pair(*time, 0), hour = pair(*time, 3), minute = pair(*time, 6);
  int second = pair(*seconds, 6);
  if (day < 1 || hour > 23 || minute > 59 || second > 59 || month < 1 || month > 12)
    return 0;
  // Two digits at i as a number, or -1.
  auto two = [s](size_t i) {
    return isDigit(s[i]) && isDigit(s[i + 1]) ? (s[i] - '0') * 10 + (s[i + 1] - '0') : -1;
  };
  size_t p = 19;
  if (s[p] == '.') {
    ++p;
    if (p >= n || !isDigit(s[p]))
      return 0;
    while (p < n && isDigit(s[p]))
      ++p;
  }
  if (p >= n)
    return 0;
  if (s[p] == 'Z') {
    ++p;
  } else if ((s[p] == '+' || s[p] == '-') && p + 6 <= n && s[p + 3] == ':') {
    int offHour = two(p + 1), offMinute = two(p + 4);
    if (offHour < 0 || offHour > 23 || offMinute < 0 || offMinute > 59)
      return 0;
    p += 6;
  } else {
    return 0;
  }
  int year = century * 100 + yy;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || day > kDays[month - 1] + 1)
    return 0;
  if (day <= kDays[month - 1])
    return p;
  // Only February 29th is left: the year decides (the division is mostly not needed).
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? p : 0;
}

bool checkTimestamp(std::string_view t, size_t& errorAt) {
  if (commonTimestampLength(t.data(), t.data() + t.size()) == t.size())
    return true;
  size_t e = timestampFault(t);
  if (e == t.size())
    return true;
  errorAt = e == t.size() + 1 ? t.size() : e;
  return false;
}

namespace {

NumberToken faultAt(size_t at) {
  NumberToken r;
  r.errorAt = at;
  return r;
}

// A failure of the token as a whole; wantsOffset: the caller appends " (offset N)".
NumberToken malformed(std::string message, bool wantsOffset) {
  NumberToken r;
  r.message = std::move(message);
  r.offsetInMessage = wantsOffset;
  return r;
}

NumberToken parsed(NumberKind kind) {
  NumberToken r;
  r.ok = true;
  r.kind = kind;
  return r;
}

// Four digits and then '-' or 'T': the token is a timestamp, valid or not.
bool startsLikeTimestamp(std::string_view t) {
  return t.size() >= 5 && isDigit(t[0]) && isDigit(t[1]) && isDigit(t[2]) && isDigit(t[3]) &&
         (t[4] == '-' || t[4] == 'T');
}

NumberToken timestampToken(std::string_view t) {
  size_t e = 0;
  if (checkTimestamp(t, e))
    return parsed(NumberKind::kTimestamp);
  if (e == std::string_view::npos)
    return malformed("ion: syntax error: invalid timestamp: " + std::string(t), true);
  return faultAt(e);
}

// "0x" or "0b" at p (after the sign, if any) starts an integer in base 16 or 2.
bool hasRadixPrefix(std::string_view t, size_t p) {
  return t[p] == '0' && p + 1 < t.size() && ((t[p + 1] | 0x20) == 'x' || (t[p + 1] | 0x20) == 'b');
}

// The integer whose radix prefix is at p: digits of its base with single underscores between
// them, to the end of the token.
NumberToken radixIntToken(std::string_view t, size_t p, bool negative, Int& iv) {
  const size_t n = t.size();
  bool hex = (t[p + 1] | 0x20) == 'x';
  auto isD = hex ? isHex : isBin;
  p += 2;
  if (p >= n || !isD(t[p]))
    return faultAt(p);
  size_t start = p;
  NumberToken r;
  if (!digitRun(t, p, isD, r.errorAt))
    return r;
  if (p != n)
    return faultAt(p);
  std::string digits;
  digits.reserve(n - start);
  for (size_t i = start; i < n; ++i)
    if (t[i] != '_')
      digits.push_back(t[i]);
  if (!setRadixDigits(iv, digits, hex ? 16 : 2))
    return malformed(kTooManyDigits, true);
  iv.negative = negative && !iv.isZero();
  return parsed(NumberKind::kInt);
}

// Where the pieces of a base-10 number lie in its token: the integer digits, the fraction
// digits after a dot, and the exponent after its mark ('e' for a float, 'd' for a decimal; 0
// when there is none). Digit ranges still hold their underscores.
struct Base10Parts {
  size_t intStart = 0, intEnd = 0;
  bool dot = false;
  size_t fracStart = 0, fracEnd = 0;
  char expMark = 0;
  size_t expStart = 0; // the exponent's sign or first digit
};

// Scans the base-10 number starting at p (after the sign, if any) to the end of the token.
// On the first character that cannot stand where it is, returns false with r saying why.
bool scanBase10(std::string_view t, size_t p, Base10Parts& parts, NumberToken& r) {
  const size_t n = t.size();
  parts.intStart = p;
  if (t[p] == '0') {
    ++p;
    if (p < n && isDigit(t[p])) {
      r = malformed("ion: syntax error: invalid leading zeroes", true);
      return false;
    }
  } else if (isDigit(t[p])) {
    if (!digitRun(t, p, isDigit, r.errorAt))
      return false;
  } else {
    r.errorAt = p;
    return false;
  }
  parts.intEnd = p;
  parts.fracStart = parts.fracEnd = p;
  if (p < n && t[p] == '.') {
    parts.dot = true;
    ++p;
    parts.fracStart = p;
    if (p < n && isDigit(t[p]) && !digitRun(t, p, isDigit, r.errorAt))
      return false;
    parts.fracEnd = p;
  }
  parts.expStart = p;
  if (p < n && ((t[p] | 0x20) == 'e' || (t[p] | 0x20) == 'd')) {
    parts.expMark = static_cast<char>(t[p] | 0x20);
    ++p;
    parts.expStart = p;
    if (p < n && (t[p] == '+' || t[p] == '-'))
      ++p;
    if (p >= n || !isDigit(t[p])) {
      r.errorAt = p;
      return false;
    }
    while (p < n && isDigit(t[p]))
      ++p;
  }
  if (p != n) {
    r.errorAt = p;
    return false;
  }
  return true;
}

// A number with an 'e' exponent: the nearest double.
NumberToken floatToken(std::string_view t, double& fv) {
  // from_chars wants no underscores.
  std::string plain;
  std::string_view text = t;
  if (t.find('_') != std::string_view::npos) {
    plain.reserve(t.size());
    for (char c : t)
      if (c != '_')
        plain.push_back(c);
    text = plain;
  }
  if (!toDouble(text, fv))
    return faultAt(0);
  return parsed(NumberKind::kFloat);
}

// A base-10 number without an 'e' exponent: an integer when it has neither a dot nor a 'd'
// exponent, otherwise a decimal whose coefficient holds every digit and whose exponent is the
// 'd' exponent less the count of fraction digits.
NumberToken integerOrDecimalToken(std::string_view t, const Base10Parts& parts, bool negative,
                                  Int& iv, Decimal& dv) {
  const size_t n = t.size();
  std::string digits;
  digits.reserve(n);
  for (size_t i = parts.intStart; i < parts.intEnd; ++i)
    if (t[i] != '_')
      digits.push_back(t[i]);
  size_t fracDigits = 0;
  for (size_t i = parts.fracStart; i < parts.fracEnd; ++i)
    if (t[i] != '_') {
      digits.push_back(t[i]);
      ++fracDigits;
    }

  if (!parts.dot && parts.expMark == 0) {
    if (!setDecimalDigits(iv, digits))
      return malformed(kTooManyDigits, true);
    iv.negative = negative && !iv.isZero();
    return parsed(NumberKind::kInt);
  }

  int64_t exponent = 0;
  if (parts.expMark == 'd') {
    size_t q = parts.expStart;
    bool expNegative = t[q] == '-';
    if (t[q] == '+' || t[q] == '-')
      ++q;
    for (; q < n; ++q) {
      exponent = exponent * 10 + (t[q] - '0');
      if (exponent > (int64_t{1} << 40))
        break; // far outside int32 already; the check below fails it
    }
    if (expNegative)
      exponent = -exponent;
  }
  exponent -= static_cast<int64_t>(fracDigits);
  if (exponent < INT32_MIN || exponent > INT32_MAX)
    return malformed("ion: ParseDecimal(" + std::string(t) + "): exponent out of range", false);
  if (!setDecimalDigits(dv.coefficient, digits))
    return malformed(kTooManyDigits, true);
  dv.coefficient.negative = negative;
  dv.exponent = static_cast<int32_t>(exponent);
  return parsed(NumberKind::kDecimal);
}

} // namespace

NumberToken parseNumber(std::string_view t, Int& iv, Decimal& dv, double& fv) {
  if (startsLikeTimestamp(t))
    return timestampToken(t);
  const size_t n = t.size();
  bool negative = t[0] == '-';
  size_t p = negative ? 1 : 0;
  if (p >= n)
    return faultAt(n);
  // The common shapes in one pass; the general path below gives the same results for them.
  if (CommonNumber cn = scanCommonShape<true>(t.data(), t.data() + n);
      cn.length == n && setCommonNumber(cn, t, iv, dv, fv))
    return parsed(cn.kind);
  if (hasRadixPrefix(t, p))
    return radixIntToken(t, p, negative, iv);
  Base10Parts parts;
  NumberToken r;
  if (!scanBase10(t, p, parts, r))
    return r;
  if (parts.expMark == 'e')
    return floatToken(t, fv);
  return integerOrDecimalToken(t, parts, negative, iv, dv);
}

} // namespace ion::text
