#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Every pair of bytes, in one-byte texts and at the end of a longer one: equal exactly when
// they are the same byte or the same ASCII letter in two cases. Bytes that differ by 0x20 but
// are not letters ("@" and "`", "[" and "{", 0xC1 and 0xE1) must stay different.
TEST(AsciiTest, FoldedEqualityHoldsForLettersOnly) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      bool letters = a < 128 && b < 128 && std::isalpha(a) && std::tolower(a) == std::tolower(b);
      bool want = a == b || letters;
      std::string x(1, static_cast<char>(a));
      std::string y(1, static_cast<char>(b));
      ASSERT_EQ(base::equalFoldAscii(x, y), want) << a << " " << b;
      ASSERT_EQ(base::equalFoldAscii("Content-" + x, "content-" + y), want) << a << " " << b;
    }
  }
  EXPECT_TRUE(base::equalFoldAscii("", ""));
  EXPECT_FALSE(base::equalFoldAscii("Range", "Ranges"));
}

TEST(AsciiTest, TokenCharactersAreExactlyTheListedOnes) {
  const std::string listed = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    bool want = (c < 128 && std::isalnum(c)) ||
                (c != 0 && listed.find(static_cast<char>(c)) != std::string::npos);
    EXPECT_EQ(base::isTokenChar(static_cast<char>(c)), want) << c;
  }
  EXPECT_TRUE(base::isToken("X-Custom_1"));
  EXPECT_FALSE(base::isToken(""));
  EXPECT_FALSE(base::isToken("a b"));
  EXPECT_FALSE(base::isToken("na\xc3\xafve"));
}

TEST(AsciiTest, TrimTakesOnlyTheSetsBytesAndOnlyAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view set;
    std::string_view want;
  };
  const Case cases[] = {
      {"", base::kBlanks, ""},
      {" \t \t", base::kBlanks, ""},
      {"x", base::kBlanks, "x"},
      {" \ta b\t ", base::kBlanks, "a b"},
      {"\r\nv\r\n", base::kBlanks, "\r\nv\r\n"},
      {"\r\n v \r\n", base::kBlanksAndLineEnds, "v"},
      {"\f text/html\f", base::kMimeSpace, "text/html"},
      {"\f text/html\f", base::kBlanks, "\f text/html\f"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::trim(c.text, c.set), c.want) << c.text;
}

} // namespace
