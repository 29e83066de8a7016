// The handler vocabulary: header lists, the plain error answer's fields, escaping and dates.
#include "http/date.h"
#include "http/handler.h"
#include "http/html.h"
#include "http/status.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeadersTest, ComparesNamesWithoutCaseAndKeepsOrder) {
  Headers h;
  h.add("Vary", "a");
  h.add("X-One", "1");
  h.add("vary", "b");
  h.add("X-Two", "2");
  h.add("VARY", "c");
  ASSERT_NE(h.get("VaRy"), nullptr);
  EXPECT_EQ(*h.get("VaRy"), "a");
  EXPECT_EQ(h.values("vary"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(h.get("Missing"), nullptr);
  EXPECT_TRUE(h.values("Missing").empty());

  // set keeps the first occurrence's place and drops the others.
  h.set("Vary", "z");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].value, "z");
  EXPECT_EQ(h.fields()[1].name, "X-One");
  EXPECT_EQ(h.fields()[2].name, "X-Two");
  h.set("New", "n");
  EXPECT_EQ(h.fields().back().name, "New");

  h.remove("x-one");
  h.remove("x-two");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "Vary");
}

// Look-ups skip lists that cannot hold a name, judged by its length and first letter; each
// name below shares both with another, in some case, so a wrong judgement shows as a field
// found that is absent or missed that is present.
TEST(HeadersTest, FindsEachNameInAnyCaseAfterAddsSetsAndRemoves) {
  struct Case {
    const char* name;
    const char* value; // nullptr: absent
  };
  Headers h;
  h.add("Host", "h");      // shares its bit with If-None-Match
  h.addCopy("RANGE", "r"); // added in upper case
  h.add("range-x", "x");
  h.set("If-Range", "i"); // set on a list without it
  h.add("Expect", "e");
  h.remove("expect"); // its bit may stay; the field must not
  h.set("Content-Type", "a");
  h.set("content-type", "b"); // replaces, whatever the case
  const Case cases[] = {
      {"host", "h"},         {"HOST", "h"},         {"If-None-Match", nullptr},
      {"range", "r"},        {"Range-X", "x"},      {"rangf", nullptr},
      {"if-range", "i"},     {"If-Match", nullptr}, {"Expect", nullptr},
      {"CONTENT-TYPE", "b"}, {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string* got = h.get(c.name);
    if (!c.value) {
      EXPECT_EQ(got, nullptr) << c.name;
      EXPECT_TRUE(h.values(c.name).empty()) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.value) << c.name;
      EXPECT_EQ(h.values(c.name).size(), 1u) << c.name;
    }
  }
  h.add("Expect", "again");
  ASSERT_NE(h.get("EXPECT"), nullptr);
  EXPECT_EQ(*h.get("EXPECT"), "again");
}

TEST(StatusTextTest, NamesKnownCodesOnly) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(505), "HTTP Version Not Supported");
  EXPECT_EQ(statusText(299), "");
}

TEST(HtmlEscapeTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape(""), "");
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f/\xc3\xa9"), "a&amp;b&lt;c&gt;d&#34;e&#39;f/\xc3\xa9");
}

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDateTest, ReadsTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<time_t> t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      // The weekday must be a weekday's name but need not match the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 29 Feb 1995 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseHttpDate(c.text), c.t) << c.text;
}

} // namespace
} // namespace http
