// Pure lexical checks of the Ion 1.0 text reader: character classes, the quoting of one
// character for failure texts, and the validation of number and timestamp tokens. Owns no state and
// reads no input; may call only the standard library (GMP for big hexadecimal/binary integers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ion/reader.h"

namespace ion::text {

// Character classes of one byte; a byte may be in several.
enum : uint8_t {
  kWs = 1,        // space, tab, line feed, carriage return, vertical tab, form feed
  kIdStart = 2,   // a-z A-Z _ $
  kIdChar = 4,    // kIdStart and 0-9
  kDigit = 8,     // 0-9
  kNumChar = 16,  // what a number or timestamp token may hold: 0-9 a-z A-Z _ . : + -
  kOperator = 32, // ! # % & * + - . / ; < = > ? @ ^ ` | ~
  kNumStop = 64,  // what may follow a number: white space , ] } ) [ { ( " ' (and a comment)
  kSkip = 128,    // white space, '/' and 0: where skipping white space must look closer (a 0
                  // is mostly the one after the buffer's bytes, which may need a refill)
};

constexpr std::array<uint8_t, 256> makeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\r', '\v', '\f'})
    t[c] |= kWs | kNumStop | kSkip;
  t['/'] |= kSkip;
  t[0] |= kSkip;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] |= kIdStart | kIdChar | kNumChar;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] |= kIdStart | kIdChar | kNumChar;
  for (int c : {'_', '$'})
    t[c] |= kIdStart | kIdChar;
  t['_'] |= kNumChar;
  for (int c = '0'; c <= '9'; ++c)
    t[c] |= kIdChar | kDigit | kNumChar;
  for (int c : {'.', ':', '+', '-'})
    t[c] |= kNumChar;
  for (unsigned char c : std::string_view("!#%&*+-./;<=>?@^`|~"))
    t[c] |= kOperator;
  for (unsigned char c : std::string_view(",]})[{(\"'/"))
    t[c] |= kNumStop;
  return t;
}

inline constexpr std::array<uint8_t, 256> kCharClass = makeCharClasses();

// True when c (a byte, or -1 for the end of the stream) is in class cls.
inline bool is(int c, uint8_t cls) {
  return c >= 0 && (kCharClass[c] & cls) != 0;
}

// Appends code point r (at most U+10FFFF) in UTF-8.
void appendUtf8(std::string& out, uint32_t r);

// The code point starting at bytes[0..n) (n >= 1) between single quotes, for failure texts.
// \a \b \f \n \r \t \v, the quote and the backslash are written as those backslash escapes;
// any other printable code point (see isPrintable in text_lex.cpp) as its UTF-8 bytes; any
// other below U+0080 as \x and two lowercase hex digits; the rest as \u and four, or above
// U+FFFF \U and eight: 'a', '\n', '\x00', '\u0085', '\''. An invalid or truncated UTF-8
// sequence stands for U+FFFD and so is written '�'.
std::string quoteRune(const uint8_t* bytes, size_t n);

// What a number token (digits and the rest of kNumChar, as scanned) turned out to be.
enum class NumberKind : uint8_t { kInt, kDecimal, kFloat, kTimestamp };

// The outcome of parsing one number token. When ok is false, errorAt is the index in the
// token of the first character that cannot stand there (token.size() when the token ended too
// early: the character after it is at fault), unless message is set: then the token is
// malformed as a whole and message is the complete failure text without its offset part.
struct NumberToken {
  bool ok = false;
  NumberKind kind = NumberKind::kInt;
  size_t errorAt = 0;
  std::string message; // complete failure text, "ion: ...", without " (offset N)"
  bool offsetInMessage = false; // message wants " (offset N)" appended
};

// Parses token (as scanned: at least one byte, all kNumChar) into the matching member of the
// outputs: an int into i, a decimal into d, a float into f; a timestamp is only checked.
// Bounds: integer and coefficient digits are limited to kMaxIntegerDigits.
NumberToken parseNumber(std::string_view token, Int& i, Decimal& d, double& f);

// Converts a float token without underscores (a leading '-' at most, which from_chars
// accepts). False when from_chars refuses it. Beyond the binary64 range the value is the
// infinity or the zero it rounds to.
bool toDouble(std::string_view text, double& f);

// The shapes a sensor writes, read in one pass: [-]digits and [-]digits.digits of at most 19
// digits (an int or a decimal, its value kept here), and either of any length followed by
// e[+-]digits (a float, converted later). No underscores, no leading zeros.
struct CommonNumber {
  size_t length = 0; // bytes of the shape; 0 when the text does not start with one
  NumberKind kind = NumberKind::kInt;
  bool negative = false;
  uint64_t magnitude = 0; // int, decimal and an exact float: the digits' value
  int32_t exponent = 0;   // decimal: minus the count of digits after the point; float: the
                          // power of ten that magnitude is multiplied by
  bool exact = false;     // float: magnitude and exponent hold its value
};

inline bool isDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the longest common shape at the start of [p, end); with kBounded false, end is not
// looked at: the text itself must end every shape at the latest at a byte that none may hold
// (such as the 0 that follows the source's bytes). The caller checks that the token ends where
// the shape ends (the next byte is not kNumChar); parseNumber() then gives the same result for
// the token, so the caller may use setCommonNumber() instead. Inline: it runs for nearly every
// number a sensor sends.
template <bool kBounded> inline CommonNumber scanCommonShape(const char* p, const char* end) {
  CommonNumber r;
  auto in = [end](const char* q) { return !kBounded || q < end; };
  const char* const begin = p;
  r.negative = in(p) && *p == '-';
  if (r.negative)
    ++p;
  if (!in(p) || !isDecimalDigit(*p) || (*p == '0' && in(p + 1) && isDecimalDigit(p[1])))
    return r;
  uint64_t v = 0; // wraps past 19 digits, and is then not used
  const char* digitsStart = p;
  while (in(p) && isDecimalDigit(*p))
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  size_t digits = static_cast<size_t>(p - digitsStart);
  size_t fracDigits = 0;
  bool dot = in(p) && *p == '.';
  if (dot) {
    const char* fracStart = ++p;
    while (in(p) && isDecimalDigit(*p))
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    fracDigits = static_cast<size_t>(p - fracStart);
  }
  if (in(p) && (*p | 0x20) == 'e') {
    ++p;
    bool negativeExponent = in(p) && *p == '-';
    if (in(p) && (*p == '+' || *p == '-'))
      ++p;
    if (!in(p) || !isDecimalDigit(*p))
      return r;
    int32_t e = 0; // held at 100000 at most, far beyond any exponent a double reaches
    while (in(p) && isDecimalDigit(*p)) {
      e = e < 100000 ? e * 10 + (*p - '0') : e;
      ++p;
    }
    r.kind = NumberKind::kFloat;
    r.exact = digits + fracDigits <= 19;
    r.magnitude = v;
    r.exponent = (negativeExponent ? -e : e) - static_cast<int32_t>(fracDigits);
  } else if (digits + fracDigits > 19) {
    return r;
  } else {
    r.kind = dot ? NumberKind::kDecimal : NumberKind::kInt;
    r.magnitude = v;
    r.exponent = -static_cast<int32_t>(fracDigits);
  }
  r.length = static_cast<size_t>(p - begin);
  return r;
}

// Powers of ten that binary64 holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Sets the output of n's kind from n (a float from token, the shape's bytes). False only
// when the float conversion refuses the token.
inline bool setCommonNumber(const CommonNumber& n, std::string_view token, Int& iv, Decimal& dv,
                            double& fv) {
  switch (n.kind) {
  case NumberKind::kInt:
    iv.digits.clear();
    iv.magnitude = n.magnitude;
    iv.negative = n.negative && n.magnitude != 0;
    return true;
  case NumberKind::kDecimal:
    dv.coefficient.digits.clear();
    dv.coefficient.magnitude = n.magnitude;
    dv.coefficient.negative = n.negative;
    dv.exponent = n.exponent;
    return true;
  case NumberKind::kFloat:
    if (n.exact && n.magnitude <= (uint64_t{1} << 53) && n.exponent >= -22 && n.exponent <= 22) {
      // Both operands are exact doubles and the one operation rounds correctly, so the
      // result is what reading the whole text gives (the usual fast path of decimal input).
      double m = static_cast<double>(n.magnitude);
      m = n.exponent < 0 ? m / kExactPowersOfTen[-n.exponent] : m * kExactPowersOfTen[n.exponent];
      fv = n.negative ? -m : m;
      return true;
    }
    return toDouble(token, fv);
  case NumberKind::kTimestamp:
    break;
  }
  return false;
}

// Checks a timestamp token of any precision (year "2007T" to fractional seconds with an
// offset): its syntax, the ranges of its fields and the days of its month. Returns true when
// it is valid; otherwise errorAt is the index of the first character at fault (as in
// NumberToken::errorAt), or std::string_view::npos when the syntax is right but a field is out
// of range (day 30 of February).
bool checkTimestamp(std::string_view token, size_t& errorAt);

// The length of the valid timestamp of the full form a sensor writes (YYYY-MM-DDTHH:MM:SS with
// an optional fraction and an offset, Z or +HH:MM) that starts at begin and lies before end, or
// 0 when none does. A token is that timestamp when it is exactly that long; anything else,
// valid or not, is left to checkTimestamp's general judgement. The text reader uses it to take
// such a timestamp from its buffer in one pass.
size_t commonTimestampLength(const char* begin, const char* end);

} // namespace ion::text
