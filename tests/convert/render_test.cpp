// renderJson over hand-built trees: every rendering rule, byte for byte.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "convert/convert.h"

namespace convert {
namespace {

using Build = std::function<void(DecodedValue&)>;

// One table row: build fills a fresh DecodedValue, and expected is compared with whatever render
// returns, either the JSON or the error text.
struct Case {
  const char* name;
  Build build;
  std::string expected; // the message, or the failure text when failure is set
  // Rows that list only name, build and expected keep this default and so expect success.
  bool failure = false;
};

// A new DecodedValue is built on every call, so no case can see state left by another.
std::string render(const Build& build, bool* failed) {
  DecodedValue v;
  build(v);
  base::Result<std::string> r = renderJson(v);
  *failed = !r.ok();
  // Success and failure both come back as one string, so a single comparison checks either
  // outcome; the flag tells them apart.
  return r.ok() ? r.value() : r.error().text;
}

// Each row reports under its own name and the loop keeps going after a mismatch, so one run shows
// every failing row.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    bool failed = false;
    std::string got = render(c.build, &failed);
    EXPECT_EQ(got, c.expected) << c.name;
    // Checking the flag separately catches a success whose output happens to equal the expected
    // error text.
    EXPECT_EQ(failed, c.failure) << c.name;
  }
}

Build floatOf(double x) {
  // x is captured by value, so the Build stays valid after floatOf returns.
  return [x](DecodedValue& v) { v.addFloat(x); };
}

// The table pins where the plain form stops: 1e21 is the first value written with an exponent
// while 999999999999999900000 stays plain, and 1e-6 stays plain while 1e-7 does not. Positive
// exponents carry a '+' and negative ones a '-'. Digits are the shortest that identify the double,
// so 0.1 gives "0.1", but 0.1f widened to double is a different number and needs 17 digits.
TEST(RenderJson, FloatsUseShortestDigitsAndSwitchToExponentOutsidePlainRange) {
  double denormMin = std::numeric_limits<double>::denorm_min();
  expectCases({
      {"zero", floatOf(0.0), "0"},
      {"negative zero", floatOf(-0.0), "-0"},
      {"one and a half", floatOf(1.5), "1.5"},
      {"integral", floatOf(100), "100"},
      {"tenth", floatOf(0.1), "0.1"},
      {"1e21 is the first exponent form", floatOf(1e21), "1e+21"},
      {"just below 1e21", floatOf(999999999999999900000.0), "999999999999999900000"},
      {"123456789e12 stays plain", floatOf(123456789e12), "123456789000000000000"},
      {"1e-6 stays plain", floatOf(1e-6), "0.000001"},
      {"1e-7", floatOf(1e-7), "1e-7"},
      {"1.5e-7", floatOf(1.5e-7), "1.5e-7"},
      {"1e-100", floatOf(1e-100), "1e-100"},
      {"negative exponent form", floatOf(-2.5e300), "-2.5e+300"},
      {"negative plain", floatOf(-0.0015), "-0.0015"},
      {"single precision 0.1 widened", floatOf(static_cast<double>(0.1f)), "0.10000000149011612"},
      {"largest", floatOf(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"smallest subnormal", floatOf(denormMin), "5e-324"},
      {"digits split by the point", floatOf(123.456), "123.456"},
  });
}

// A failure fails the whole render and leaves no partial output. The value named is the first one
// in rendered order, not the first one added.
TEST(RenderJson, NanAndInfinitiesFailNamingTheFirstInOutputOrder) {
  double inf = std::numeric_limits<double>::infinity();
  double nan = std::numeric_limits<double>::quiet_NaN();
  expectCases({
      {"nan", floatOf(nan), "json: unsupported value: NaN", true},
      {"+inf", floatOf(inf), "json: unsupported value: +Inf", true},
      {"-inf in a list after a good element",
       [=](DecodedValue& v) {
         // The good element before -inf does not save the list: the expected result is the error
         // alone.
         v.beginList();
         v.addInteger(1);
         v.addFloat(-inf);
         v.end();
       },
       "json: unsupported value: -Inf", true},
      {"key order decides which is first",
       [=](DecodedValue& v) {
         // inf is added first under "b", but keys are written sorted, so "a" and its NaN come
         // first and NaN is reported.
         v.beginMap();
         v.key("b");
         v.addFloat(inf);
         v.key("a");
         v.addFloat(nan);
         v.end();
       },
       "json: unsupported value: NaN", true},
      {"a replaced member does not count",
       [=](DecodedValue& v) {
         // The NaN is replaced by 1 under the same key before rendering, so it is never written
         // and nothing fails.
         v.beginMap();
         v.key("a");
         v.addFloat(nan);
         v.key("a");
         v.addFloat(1);
         v.end();
       },
       "{\"a\":1}"},
  });
}

// Builds coefficient × 10^exponent. digits carries coefficients too large for 64 bits; the
// beyond-64-bit row passes magnitude 0 together with digits and expects the digits to be written.
Build decimalOf(bool negative, uint64_t magnitude, int32_t exponent, std::string digits = {}) {
  return [=](DecodedValue& v) {
    ion::Decimal d;
    d.coefficient.negative = negative;
    d.coefficient.magnitude = magnitude;
    d.coefficient.digits = digits;
    d.exponent = exponent;
    v.addDecimal(d);
  };
}

// Worked example: 150 with exponent -2 is 1.50, and the trailing zero after the point goes, giving
// "1.5". 1200 with exponent -2 gives "12". 15 with exponent 1 gives "150". Every zero coefficient,
// whatever its sign or exponent (even 2000000000), gives "0".
TEST(RenderJson, DecimalsAreWrittenWithoutExponentAndWithoutTrailingZeros) {
  expectCases({
      {"1.50", decimalOf(false, 150, -2), "1.5"},
      {"-12.340", decimalOf(true, 12340, -3), "-12.34"},
      {"1.0", decimalOf(false, 10, -1), "1"},
      {"-0.0", decimalOf(true, 0, -1), "0"},
      {"0.000", decimalOf(false, 0, -3), "0"},
      {"0d3", decimalOf(false, 0, 3), "0"},
      {"zero with a huge exponent", decimalOf(true, 0, 2000000000), "0"},
      {"1.5d2", decimalOf(false, 15, 1), "150"},
      {"1d3", decimalOf(false, 1, 3), "1000"},
      {"1.5d-3", decimalOf(false, 15, -4), "0.0015"},
      {"0.005", decimalOf(false, 5, -3), "0.005"},
      {"123d-1", decimalOf(false, 123, -1), "12.3"},
      {"eight-digit coefficient", decimalOf(false, 99999999, -4), "9999.9999"},
      {"nine-digit coefficient", decimalOf(true, 100000000, -9), "-0.1"},
      {"100.", decimalOf(false, 100, 0), "100"},
      {"all digits after the point", decimalOf(false, 123, -3), "0.123"},
      {"trailing zeros before the point stay", decimalOf(false, 1200, -2), "12"},
      {"-0.01", decimalOf(true, 1, -2), "-0.01"},
      {"largest 64-bit coefficient", decimalOf(true, UINT64_MAX, -19), "-1.8446744073709551615"},
      {"coefficient beyond 64 bits", decimalOf(false, 0, -5, "123456789012345678901234567890"),
       "1234567890123456789012345.6789"},
  });
}

// As with decimalOf, digits holds magnitudes beyond uint64; the 2^64 row passes magnitude 0 with
// the digits.
Build integerOf(bool negative, uint64_t magnitude, std::string digits = {}) {
  return [=](DecodedValue& v) {
    ion::Int i;
    i.negative = negative;
    i.magnitude = magnitude;
    i.digits = digits;
    v.addInteger(i);
  };
}

// A negative sign on zero is dropped. INT64_MIN goes through the plain-integer overload of
// addInteger, whose magnitude has no positive int64 counterpart.
TEST(RenderJson, IntegersAreExactAtAnySize) {
  expectCases({
      {"zero", integerOf(false, 0), "0"},
      {"negative zero is zero", integerOf(true, 0), "0"},
      {"-16", integerOf(true, 16), "-16"},
      {"one digit", integerOf(false, 7), "7"},
      {"eight digits", integerOf(false, 99999999), "99999999"},
      {"nine digits", integerOf(false, 100000000), "100000000"},
      {"eight digits with zeros inside", integerOf(true, 10000001), "-10000001"},
      {"uint64 max", integerOf(false, UINT64_MAX), "18446744073709551615"},
      {"2^64", integerOf(false, 0, "18446744073709551616"), "18446744073709551616"},
      {"negative big", integerOf(true, 0, "99999999999999999999999"), "-99999999999999999999999"},
      {"int64 min", [](DecodedValue& v) { v.addInteger(INT64_MIN); }, "-9223372036854775808"},
  });
}

Build stringOf(std::string s) {
  return [s](DecodedValue& v) { v.addString(s); };
}

TEST(RenderJson, StringsEscapeForHtmlAndJavaScriptAndReplaceEachIllFormedByte) {
  expectCases({
      {"empty", stringOf(""), "\"\""},
      {"quote and reverse solidus", stringOf("a\"b\\c"), R"("a\"b\\c")"},
      {"html characters", stringOf("a<b & \"c\">"), R"("a\u003cb \u0026 \"c\"\u003e")"},
      {"short escapes", stringOf("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {"other controls", stringOf(std::string("\x00\x01\x1b\x1f", 4)),
       R"("\u0000\u0001\u001b\u001f")"},
      {"DEL, slash and non-ASCII pass", stringOf("\x7f/é€😀"), "\"\x7f/é€😀\""},
      {"line and paragraph separators", stringOf("\u2028x\u2029"), R"("\u2028x\u2029")"},
      {"U+2027 and U+202A pass", stringOf("\u2027\u202a"), "\"\u2027\u202a\""},
      {"lone FF", stringOf("\xff"), R"("\ufffd")"},
      {"truncated sequence then ASCII: one per byte",
       stringOf("\xe2\x80"
                "A"),
       R"("\ufffd\ufffdA")"},
      {"truncated at the end", stringOf("a\xf0\x9f\x98"), R"("a\ufffd\ufffd\ufffd")"},
      {"overlong slash", stringOf("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"overlong three bytes", stringOf("\xe0\x80\xaf"), R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", stringOf("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", stringOf("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"U+10FFFF passes", stringOf("\xf4\x8f\xbf\xbf"), "\"\xf4\x8f\xbf\xbf\""},
      {"stray continuation", stringOf("\x80z"), R"("\ufffdz")"},
  });
}

Build bytesOf(std::string s) {
  return [s](DecodedValue& v) { v.addBytes(s); };
}

// Three bytes map to four characters, and shorter tails are padded with '='. The high-byte row
// shows '+' and '/', the standard alphabet rather than the URL-safe one.
TEST(RenderJson, BytesAreStandardBase64WithPadding) {
  expectCases({
      {"empty", bytesOf(""), "\"\""},
      {"one", bytesOf("f"), "\"Zg==\""},
      {"two", bytesOf("hi"), "\"aGk=\""},
      {"three", bytesOf("foo"), "\"Zm9v\""},
      {"hello", bytesOf("hello"), "\"aGVsbG8=\""},
      {"high bytes use + and /", bytesOf("\xfb\xff\xbf"), "\"+/+/\""},
  });
}

// A timestamp renders as an empty object. A symbol renders as an object with Text, LocalSID and
// Source; Text is null when absent and "" when empty, and Source is always null here.
TEST(RenderJson, ScalarsSymbolsAndTimestamps) {
  expectCases({
      {"null", [](DecodedValue& v) { v.addNull(); }, "null"},
      {"true", [](DecodedValue& v) { v.addBool(true); }, "true"},
      {"false", [](DecodedValue& v) { v.addBool(false); }, "false"},
      {"timestamp", [](DecodedValue& v) { v.addTimestamp(); }, "{}"},
      {"symbol with text", [](DecodedValue& v) { v.addSymbol("abc", -1); },
       R"({"Text":"abc","LocalSID":-1,"Source":null})"},
      {"symbol without text", [](DecodedValue& v) { v.addSymbol(std::nullopt, 0); },
       R"({"Text":null,"LocalSID":0,"Source":null})"},
      {"symbol text is escaped", [](DecodedValue& v) { v.addSymbol("<\"", 12); },
       R"({"Text":"\u003c\"","LocalSID":12,"Source":null})"},
      {"empty symbol text", [](DecodedValue& v) { v.addSymbol("", 10); },
       R"({"Text":"","LocalSID":10,"Source":null})"},
  });
}

// Key order is unsigned bytewise: "" sorts first, 'B' (0x42) before 'a' (0x61), "a" before "ab" as
// its prefix, and 'é' (lead byte 0xC3) last.
TEST(RenderJson, ContainersListsAbsentWhenEmptyMapsOrderedByKeyBytes) {
  expectCases({
      {"empty list is absent",
       [](DecodedValue& v) {
         // A list closed with no elements renders as null, while an empty map still renders as {}.
         v.beginList();
         v.end();
       },
       "null"},
      {"empty map is present",
       [](DecodedValue& v) {
         v.beginMap();
         v.end();
       },
       "{}"},
      {"nested empties",
       [](DecodedValue& v) {
         // Empty containers inside a list follow the same rule, giving [null,{},null].
         v.beginList();
         v.beginList();
         v.end();
         v.beginMap();
         v.end();
         v.beginList();
         v.end();
         v.end();
       },
       "[null,{},null]"},
      {"last duplicate wins, keys sorted",
       [](DecodedValue& v) {
         // The later "a" (3) replaces the earlier one (2) before sorting, so only a single "a" is
         // written.
         v.beginMap();
         v.key("b");
         v.addInteger(1);
         v.key("a");
         v.addInteger(2);
         v.key("a");
         v.addInteger(3);
         v.end();
       },
       R"({"a":3,"b":1})"},
      {"upper case before lower, prefix first, bytes unsigned",
       [](DecodedValue& v) {
         v.beginMap();
         v.key("é");
         v.addInteger(1);
         v.key("ab");
         v.addInteger(2);
         v.key("a");
         v.addInteger(3);
         v.key("B");
         v.addInteger(4);
         v.key("");
         v.addInteger(5);
         v.end();
       },
       R"({"":5,"B":4,"a":3,"ab":2,"é":1})"},
      {"keys are escaped after ordering",
       [](DecodedValue& v) {
         // Ordering uses the raw key bytes: '"' (0x22) sorts before '<' (0x3C). Each key is then
         // escaped as it is written.
         v.beginMap();
         v.key("<");
         v.addNull();
         v.key("\"");
         v.addNull();
         v.end();
       },
       R"({"\"":null,"\u003c":null})"},
      {"a replaced container value leaves nothing behind",
       [](DecodedValue& v) {
         // x first holds a list that contains a map, then is replaced by false; the nested values
         // must leave no trace in the output.
         v.beginMap();
         v.key("x");
         v.beginList();
         v.addInteger(1);
         v.beginMap();
         v.key("y");
         v.addInteger(2);
         v.end();
         v.end();
         v.key("w");
         v.addBool(true);
         v.key("x");
         v.addBool(false);
         v.end();
       },
       R"({"w":true,"x":false})"},
      {"nested maps and lists",
       [](DecodedValue& v) {
         // Sorting applies at every map level: y comes before z in the outer map and a before b in
         // the inner one.
         v.beginList();
         v.beginMap();
         v.key("z");
         v.beginMap();
         v.key("b");
         v.addInteger(1);
         v.key("a");
         v.beginList();
         v.addNull();
         v.end();
         v.end();
         v.key("y");
         v.addString("s");
         v.end();
         v.addInteger(7);
         v.end();
       },
       R"([{"y":"s","z":{"a":[null],"b":1}},7])"},
  });
}

TEST(RenderJson, EmptyValueFails) {
  // Nothing is added, so there is no value to render at all.
  DecodedValue v;
  base::Result<std::string> r = renderJson(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "json: empty value");
}

// The renderer keeps its own stack, so a tree far deeper than the reader allows still renders.
TEST(RenderJson, DeepTreeRendersWithoutRecursion) {
  constexpr int kDepth = 100000;
  DecodedValue v;
  // Each pass opens a list and adds i as its first element, so the next list becomes that list's
  // second element: [0,[1,[2,...]]].
  for (int i = 0; i < kDepth; ++i) {
    v.beginList();
    v.addInteger(i);
  }
  // One end per beginList closes the innermost list first. The output then finishes with 100000
  // brackets, and the test checks the last three.
  for (int i = 0; i < kDepth; ++i)
    v.end();
  base::Result<std::string> r = renderJson(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(0, 6), "[0,[1,");
  EXPECT_EQ(r->substr(r->size() - 3), "]]]");
}

} // namespace
} // namespace convert
