// The text reader reads most tokens where they stand in its 4096-byte buffer and gathers them
// through a refill only when they reach the buffer's end. These tests put every byte of
// sensor-like values on that end, check the shapes that the one-pass number reader takes or
// leaves to the general one, and a 0 byte in the stream, which must not pass for the
// terminating 0 after the buffer's bytes.
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "ion/text_lex.h"

#include "ion/source.h"
#include "ion/symbols.h"
#include "ion_text/dump.h"

namespace {

// Values that hold each token kind with a fast path: field names, words, keywords, integers,
// decimals, floats, timestamps, strings, and a number before a comment.
const std::string kValue =
    "{ts: 2024-05-01T12:30:00.123Z, status: ok, count: 42, temp: -21.50, accel: [0.1e0, "
    "-0.2e-3, 9.81E+0, 1.e5], note: \"fine\", flags: {a: true, b: false, c: null, d: nan}, "
    "big: 12345678901234567890, day: 2007-02-23, neg: -0, n: 7/*x*/, $4: x::y, e: 1d2}";
const std::string kValueDump =
    "{ts#-1:ts,status#-1:'ok'#-1,count#-1:42,temp#-1:-2150d-2,accel#-1:[f:0.10000000000000001,"
    "f:-0.00020000000000000001,f:9.8100000000000005,f:100000],note#-1:\"fine\",flags#-1:{a#-1:"
    "true,b#-1:false,c#-1:null.null,d#-1:f:nan},big#-1:12345678901234567890,day#-1:ts,neg#-1:0,"
    "n#-1:7,name#4:'y'#-1,e#-1:1d2}";

TEST(TextFastPath, EveryByteOnTheBufferEnd) {
  // With k bytes of white space in front, the first refill falls k bytes earlier in the
  // value; over all k every byte of the value stands once at the buffer's end.
  ASSERT_EQ(iontest::dumpText(kValue), kValueDump);
  const size_t copies = 2 * ion::ByteSource::kCapacity / kValue.size() + 2;
  std::string expected;
  for (size_t i = 0; i < copies; ++i)
    expected += (i ? " " : "") + kValueDump;
  for (size_t k = 0; k <= kValue.size(); ++k) {
    std::string stream(k, ' ');
    for (size_t i = 0; i < copies; ++i)
      stream += kValue + "\n";
    for (size_t chunk : {size_t{4095}, size_t{4096}, size_t{4097}, SIZE_MAX})
      ASSERT_EQ(iontest::dumpText(stream, chunk), expected)
          << "padding " << k << " chunk " << chunk;
  }
}

TEST(TextFastPath, NumberShapesAtTheirEdges) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // 19 digits are read in one pass, 20 by the general path; both exact.
      {"9999999999999999999 -1000000000000000000 99999999999999999999",
       "9999999999999999999 -1000000000000000000 99999999999999999999"},
      {"123456789.0123456789 1234567890.1234567891 -0.0000000000000000001",
       "1234567890123456789d-10 12345678901234567891d-10 -1d-19"},
      {"-0.0 0. -0. 0.00", "-0d-1 0d0 -0d0 0d-2"},
      // A float's mantissa is not bounded; its conversion is from_chars's.
      {"123456789012345678901234567890e0 1e-400 -1e400 -0e0",
       "f:1.2345678901234568e+29 f:0 f:-inf f:-0"},
      // Shapes that continue past the common ones go to the general path.
      {"1_0 1.5d1 0x10 1e1_0", "10 15d0 16 !ion: unexpected rune '_' (offset 18)"},
      {"[1,2.5,3e0]{a:1}(1 2)", "[1,25d-1,f:3] {a#-1:1} (1 2)"},
      {"01", "!ion: syntax error: invalid leading zeroes (offset 0)"},
      {"1.5e", "!ion: unexpected end of input (offset 4)"},
      {"1.5e]", "!ion: unexpected rune ']' (offset 4)"},
      {"42a", "!ion: unexpected rune 'a' (offset 2)"},
      {"1.5/2", "!ion: unexpected rune '/' (offset 3)"},
      {"2024-05-01T12:30:00.123+01:00 2024-05-01T12:30:00-23:59", "ts ts"},
      {"2024-02-30T12:30:00Z",
       "!ion: syntax error: invalid timestamp: 2024-02-30T12:30:00Z (offset 0)"},
      {"2024-05-01T12:30:00+24:00",
       "!ion: syntax error: invalid timestamp: 2024-05-01T12:30:00+24:00 (offset 0)"},
      // A full timestamp is taken in one pass only when its token ends where its form does.
      {"2024-02-29T00:00:00Z 2000-02-29T23:59:59.9-00:00 [2024-05-01T12:30:00Z]/*c*/",
       "ts ts [ts]"},
      {"2023-02-29T00:00:00Z",
       "!ion: syntax error: invalid timestamp: 2023-02-29T00:00:00Z (offset 0)"},
      {"1900-02-29T00:00:00Z",
       "!ion: syntax error: invalid timestamp: 1900-02-29T00:00:00Z (offset 0)"},
      {"2024-05-01T12:30:00Z1", "!ion: unexpected rune '1' (offset 20)"},
      {"2024-05-01T12:30:00+01:000", "!ion: unexpected rune '0' (offset 25)"},
      {"2024-05-01T12:30:00.Z", "!ion: unexpected rune 'Z' (offset 20)"},
      {"2024-05-01T12:30:00Z::", "!ion: unexpected rune ':' (offset 20)"},
      {"2024-05-01T12:30:00Zx", "!ion: unexpected rune 'x' (offset 20)"},
      {"2024-05-01T12:30:00Z/2", "!ion: unexpected rune '/' (offset 20)"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(iontest::dumpText(input), expected) << input;
    EXPECT_EQ(iontest::dumpText(input, 1), expected) << "byte at a time: " << input;
  }
}

TEST(TextFastPath, ZeroByteInTheStreamIsNotTheBufferEnd) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12\0"s, "!ion: unexpected rune '\\x00' (offset 2)"},
      {"1.5\0"s, "!ion: unexpected rune '\\x00' (offset 3)"},
      {"abc\0"s, "'abc'#-1 !ion: unexpected rune '\\x00' (offset 3)"},
      {"{abc\0: 1}"s, "!ion: unexpected rune '\\x00' (offset 4)"},
      {"\"a\0\""s, "!ion: unexpected rune '\\x00' (offset 2)"},
      {" \0"s, "!ion: unexpected rune '\\x00' (offset 1)"},
      // Where white space is skipped and where a '-' may start a number.
      {"[1,\0]"s, "!ion: unexpected rune '\\x00' (offset 3)"},
      {"{a:\0 1}"s, "!ion: unexpected rune '\\x00' (offset 3)"},
      {"{a:1 \0}"s, "!ion: unexpected rune '\\x00' (offset 5)"},
      {"[-\0]"s, "!ion: unexpected rune '-' (offset 1)"},
      {"[-1,-\0]"s, "!ion: unexpected rune '-' (offset 4)"},
      {"(- \0)"s, "!ion: unexpected rune '\\x00' (offset 3)"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(iontest::dumpText(input), expected);
    EXPECT_EQ(iontest::dumpText(input, 1), expected);
  }
}

// The system table is searched by length and text rather than by hash.
TEST(TextFastPath, SystemSymbolsFoundByText) {
  ion::SymbolTable table;
  for (int64_t id = 1; id <= 9; ++id) {
    std::string text(*table.lookup(id).text);
    EXPECT_EQ(table.find(text), id) << text;
    EXPECT_EQ(table.find(text + "x"), -1) << text;
    EXPECT_EQ(table.find(text.substr(1)), -1) << text;
  }
  for (const char* other : {"", "nam", "Name", "max_ix", "symbolz", "$ion_1_1", "status"})
    EXPECT_EQ(table.find(other), -1) << other;
  ASSERT_TRUE(table.addSymbol(std::string("status")).ok());
  ASSERT_TRUE(table.addSymbol(std::string("name")).ok());
  EXPECT_EQ(table.find("status"), 10);
  EXPECT_EQ(table.find("name"), 4); // the lowest ID keeps it
  EXPECT_EQ(table.find(std::string_view("names").substr(0, 4)), 4);
}

// Floats of up to 19 digits with a power of ten within 22 are computed from their digits with
// one multiplication or division; every such token, and those just outside, must read as
// from_chars reads it, bit for bit.
TEST(TextFastPath, FloatsFromTheirDigitsReadAsFromCharsReadsThem) {
  std::mt19937_64 rng(7);
  auto pick = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  for (int i = 0; i < 200000; ++i) {
    std::string digits = std::to_string(rng() >> pick(64));
    digits.resize(std::min<size_t>(digits.size(), 1 + pick(20)));
    std::string token = pick(2) ? "-" : "";
    size_t point = pick(digits.size() + 1);
    token += digits.substr(0, point == 0 ? 1 : point);
    if (point != 0)
      token += "." + digits.substr(point);
    token += "e" + std::to_string(static_cast<int>(pick(70)) - 35);
    ion::Int iv;
    ion::Decimal dv;
    double got = 0, want = 0;
    ion::text::NumberToken r = ion::text::parseNumber(token, iv, dv, got);
    ASSERT_TRUE(r.ok) << token;
    std::from_chars(token.data(), token.data() + token.size(), want);
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << token;
  }
}

// The one-pass timestamp reader looks at the date and time eight bytes at a time; every
// byte of them, set to every value near a digit or a separator, must be judged as a plain
// reading of the characters and the calendar (std::chrono's) judge it.
TEST(TextFastPath, FullTimestampsJudgedAsTheCalendarDoes) {
  std::mt19937_64 rng(11);
  auto pick = [&rng](int n) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
  };
  static const char* const kEnds[] = {"Z", ".123Z", "+01:00", "-23:59"};
  static const uint8_t kBytes[] = {0,   '+', '-', '.', '/',  '0',  '1',  '5',  '9',  ':',
                                   ';', 'T', 't', 'Z', 0x7F, 0x80, 0xD0, 0xF9, 0xFA, 0xFF};
  const std::string form = "0000-00-00T00:00:00";
  for (int i = 0; i < 100000; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", pick(10000), pick(14),
                  pick(33), pick(26), pick(62), pick(62));
    std::string t = head;
    if (pick(2))
      t[static_cast<size_t>(pick(19))] = static_cast<char>(kBytes[pick(sizeof kBytes)]);
    t += kEnds[pick(4)];
    bool shaped = true;
    for (size_t k = 0; k < form.size(); ++k)
      shaped = shaped && (form[k] == '0' ? t[k] >= '0' && t[k] <= '9' : t[k] == form[k]);
    bool valid = false;
    if (shaped) {
      int f[6];
      for (size_t k = 0; k < 6; ++k)
        f[k] = std::stoi(t.substr(k == 0 ? 0 : 2 + 3 * k, k == 0 ? 4 : 2));
      std::chrono::year_month_day date{std::chrono::year{f[0]},
                                       std::chrono::month{static_cast<unsigned>(f[1])},
                                       std::chrono::day{static_cast<unsigned>(f[2])}};
      valid = f[0] >= 1 && date.ok() && f[3] <= 23 && f[4] <= 59 && f[5] <= 59;
    }
    ASSERT_EQ(ion::text::commonTimestampLength(t.data(), t.data() + t.size()), valid ? t.size() : 0)
        << t;
  }
}

} // namespace
