// Path mapping and Range reading as pure functions: the tables of inputs that matter for
// safety (nothing above the root) and for the exact range arithmetic.
#include <gtest/gtest.h>

#include "static/mapping.h"
#include "static/ranges.h"

namespace staticfiles {
namespace {

// cleanName always starts its result with "/" and drops empty and "." segments. Each ".." removes
// the previous segment, but never goes past the root. Only a segment of exactly ".." is a parent
// step, so "...", "..a" and backslashes pass through. Zero bytes count as ordinary bytes, which is
// why those inputs are built with an explicit length.
TEST(CleanNameTest, NeverAboveTheRootNeverATrailingSlash) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/./a/./b/.", "/a/b"},
      {"/..", "/"},
      {"/../../..", "/"},
      {"/a/../../b", "/b"},
      {"/a/b/../..", "/"},
      {"../x", "/x"},
      {"/...", "/..."},
      {"/..a/a..", "/..a/a.."},
      {"/..\\..\\x", "/..\\..\\x"},
      {std::string("/a\0b/..", 7), "/"},
      {std::string("/a/\0", 4), std::string("/a/\0", 4)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cleanName(c.in), c.out) << testing::PrintToString(c.in);
}

// joinRoot adds no second slash, turns an empty root into ".", and gives the root itself for "/".
// lastSegment ignores a trailing slash.
TEST(CleanNameTest, JoinAndLastSegment) {
  EXPECT_EQ(joinRoot("public", "/"), "public");
  EXPECT_EQ(joinRoot("public/", "/a/b"), "public/a/b");
  EXPECT_EQ(joinRoot("", "/a"), "./a");
  EXPECT_EQ(joinRoot("/", "/a"), "/a");
  EXPECT_EQ(lastSegment("/a/b/"), "b");
  EXPECT_EQ(lastSegment("/a/b"), "b");
  EXPECT_EQ(lastSegment("/"), "/");
  EXPECT_EQ(lastSegment("/.."), "..");
}

// Each case gives a Range field value and a file size, then the expected kind and ranges.
TEST(ParseRangeTest, Table) {
  using K = RangeRequest::Kind;
  struct Case {
    std::string value;
    int64_t size;
    K kind;
    // Pairs are start and length, not start and end: "bytes=-3" on size 10 gives start 7 and
    // length 3. Out-of-reach elements are dropped, duplicates and order are kept, and a single
    // malformed element makes the whole field Invalid.
    std::vector<std::pair<int64_t, int64_t>> ranges; // start, length
  } cases[] = {
      {"", 10, K::Whole, {}},
      {"bytes=", 10, K::Ranges, {}},
      {"bytes=,,", 10, K::Ranges, {}},
      {"bytes=0-0", 10, K::Ranges, {{0, 1}}},
      {"bytes=0-", 10, K::Ranges, {{0, 10}}},
      {"bytes=-3", 10, K::Ranges, {{7, 3}}},
      {"bytes=-30", 10, K::Ranges, {{0, 10}}},
      {"bytes=9-9", 10, K::Ranges, {{9, 1}}},
      {"bytes=5-9223372036854775807", 10, K::Ranges, {{5, 5}}},
      {"bytes=\t1 -\r2\n, 4-4 ", 10, K::Ranges, {{1, 2}, {4, 1}}},
      {"bytes=4-4,1-2,1-2", 10, K::Ranges, {{4, 1}, {1, 2}, {1, 2}}},
      {"bytes=10-", 10, K::NoOverlap, {}},
      {"bytes=-0", 10, K::NoOverlap, {}},
      {"bytes=0-", 0, K::NoOverlap, {}},
      {"bytes=-5", 0, K::NoOverlap, {}},
      {"bytes=10-,2-2", 10, K::Ranges, {{2, 1}}},
      {"Bytes=0-1", 10, K::Invalid, {}},
      {"bytes 0-1", 10, K::Invalid, {}},
      {"bytes=1", 10, K::Invalid, {}},
      {"bytes=-", 10, K::Invalid, {}},
      {"bytes=3-2", 10, K::Invalid, {}},
      {"bytes=+3-4", 10, K::Invalid, {}},
      {"bytes=3-+4", 10, K::Invalid, {}},
      {"bytes=-+4", 10, K::Invalid, {}},
      {"bytes=0x1-2", 10, K::Invalid, {}},
      {"bytes=1-2-3", 10, K::Invalid, {}},
      {"bytes=9223372036854775808-", 10, K::Invalid, {}},
      {"bytes=-9223372036854775808", 10, K::Invalid, {}},
      {"bytes=20-,junk", 10, K::Invalid, {}}, // a bad element spoils the whole field
  };
  // EXPECT lets every row run, and each failure is labeled with its field value.
  for (const Case& c : cases) {
    RangeRequest r = parseRange(c.value, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.value;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const ByteRange& br : r.ranges)
      got.emplace_back(br.start, br.length);
    EXPECT_EQ(got, c.ranges) << c.value;
  }
}

// totalLength saturates instead of overflowing. Three lengths of INT64_MAX/2 sum past the limit,
// so the result is INT64_MAX.
TEST(ParseRangeTest, TotalSaturatesAndContentRangeText) {
  std::vector<ByteRange> huge(3, ByteRange{0, INT64_MAX / 2});
  EXPECT_EQ(totalLength(huge), INT64_MAX);
  // The end printed is start + length - 1, so start 7 and length 3 give 7-9.
  EXPECT_EQ(contentRange({7, 3}, 10), "bytes 7-9/10");
  // The longest numbers a range can hold, all three at once.
  EXPECT_EQ(contentRange({INT64_MAX - 1, 1}, INT64_MAX),
            "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

} // namespace
} // namespace staticfiles
