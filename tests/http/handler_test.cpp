// The handler vocabulary: header lists, the plain error answer's fields, escaping and dates.
#include "http/date.h"
#include "http/handler.h"
#include "http/html.h"
#include "http/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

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
  h.addView("RANGE", "r"); // added in upper case, not copied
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
    const std::string_view* got = h.get(c.name);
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

// A request's fields are views into the connection's buffer; a copy of the list must own its
// texts, since it may outlive the buffer, and texts of any length must survive later
// additions.
TEST(HeadersTest, CopiesOwnTheirTextsAndStoredTextsStayPut) {
  std::string buffer = "Host: a\r\nRange: bytes=0-1\r\n";
  Headers viewed;
  viewed.addView(std::string_view(buffer).substr(0, 4), std::string_view(buffer).substr(6, 1));
  viewed.addView(std::string_view(buffer).substr(9, 5), std::string_view(buffer).substr(16, 9));
  Headers copy = viewed;
  Headers assigned;
  assigned.add("Old", "gone");
  assigned = viewed;
  std::fill(buffer.begin(), buffer.end(), '#');
  for (const Headers* h : {&copy, &assigned}) {
    ASSERT_EQ(h->fields().size(), 2u);
    EXPECT_EQ(h->fields()[0].name, "Host");
    EXPECT_EQ(*h->get("host"), "a");
    EXPECT_EQ(*h->get("RANGE"), "bytes=0-1");
    EXPECT_EQ(h->get("Old"), nullptr);
  }

  Headers grown;
  const std::string big(3000, 'b');
  grown.add("First", "1");
  const std::string_view* first = &grown.fields()[0].value;
  std::string_view firstText = *first;
  for (int i = 0; i < 40; ++i)
    grown.add("F" + std::to_string(i), std::string(static_cast<size_t>(i) * 37, 'v'));
  grown.set("Big", big);
  grown.set("Copy", *grown.get("Big")); // a value taken from the list itself
  EXPECT_EQ(firstText, "1");            // the bytes have not moved
  EXPECT_EQ(*grown.get("Big"), big);
  EXPECT_EQ(*grown.get("Copy"), big);
  EXPECT_EQ(*grown.get("F39"), std::string(39 * 37, 'v'));
  EXPECT_EQ(*grown.get("F0"), "");
}

// The answer closes what it opened unless it was taken back, however many it opened: the
// first few are kept in place, the rest elsewhere, and each must be found in either.
TEST(ResponseWriterTest, ClosesTheFilesItOpenedExceptThoseTakenBack) {
  struct Bare : ResponseWriter {
    Headers h;
    Headers& header() override { return h; }
    void writeHeader(int) override {}
    bool write(std::string_view) override { return true; }
    bool sendFile(int, off_t, size_t) override { return true; }
    std::optional<Connection> takeOver() override { return std::nullopt; }
  };
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  for (size_t count : {1, 2, 3, 5}) {
    std::vector<int> fds;
    std::vector<int> kept;
    {
      Bare w;
      for (size_t i = 0; i < count; ++i)
        fds.push_back(w.openFile("/dev/null", O_RDONLY | O_CLOEXEC));
      for (size_t i = 0; i < count; i += 2) { // every other one, from both kinds of place
        ASSERT_TRUE(w.releaseFile(fds[i])) << count << " " << i;
        EXPECT_FALSE(w.releaseFile(fds[i])) << "released twice";
        kept.push_back(fds[i]);
      }
      EXPECT_FALSE(w.releaseFile(-1));
    }
    for (size_t i = 0; i < count; ++i)
      EXPECT_EQ(isOpen(fds[i]), i % 2 == 0) << count << " " << i;
    for (int fd : kept)
      ::close(fd);
  }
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
