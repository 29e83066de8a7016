// The request reader and the chunked-body skipper, as tables of inputs and results.
#include "http/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace http {
namespace {

using Status = RequestReader::Status;

// Feeds input to a fresh reader in pieces of step bytes (the whole at once when step is 0)
// and returns the first result that is not incomplete, or incomplete.
Status readInSteps(std::string_view input, size_t step, ParsedRequest& out, size_t& headBytes,
                   RequestError& error) {
  // One reader lives across all calls, and each call gets the whole prefix seen so far rather than
  // only the new bytes. The stepped tests therefore check what the reader keeps between calls.
  RequestReader reader;
  if (step == 0)
    return reader.read(input, out, headBytes, error);
  // n starts at 0, so the first call sees empty input. n then grows by step and is clamped to the
  // input's size; for 10 bytes with step 7 the calls see 0, 7 and 10 bytes.
  for (size_t n = 0;; n = std::min(n + step, input.size())) {
    Status s = reader.read(input.substr(0, n), out, headBytes, error);
    // The loop stops at the first result that is not incomplete. Once the whole input has been
    // offered it stops anyway, since the clamp would otherwise keep n at the size forever, and it
    // then returns incomplete.
    if (s != Status::incomplete || n == input.size())
      return s;
  }
}

// Expected results for an input that must read as complete: the request's parts, its minor
// version, the body framing and length, and the three connection flags.
struct GoodCase {
  const char* input;
  const char* method;
  const char* target;
  const char* rawPath;
  const char* path;
  const char* query;
  const char* host;
  int minor;
  BodyFraming::Kind body;
  uint64_t length;
  bool peerWantsClose;
  bool keepAliveAsked;
  bool closeAfter;
};

// Each row's input ends at its head's empty line. The test adds bytes after it, so headBytes must
// equal the row's input length exactly.
const GoodCase kGood[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "/", "", "a", 1, BodyFraming::Kind::none,
     0, false, false, false},
    // Bare LF line ends, blank lines before the request line, decoded path, query kept encoded.
    {"\r\n\nGET /a%20b/%2Fc?x=%41&y HTTP/1.1\nHost: h:8000\n\n", "GET", "/a%20b/%2Fc?x=%41&y",
     "/a%20b/%2Fc", "/a b//c", "x=%41&y", "h:8000", 1, BodyFraming::Kind::none, 0, false, false,
     false},
    {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nConnection: keep-alive, Close\r\n\r\n",
     "POST", "/p", "/p", "/p", "", "a", 1, BodyFraming::Kind::length, 12, true, false, false},
    {"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/p", "/p", "/p",
     "", "a", 1, BodyFraming::Kind::chunked, 0, false, false, false},
    // Both framings: chunked wins and the connection must end after the answer.
    {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST", "/p", "/p", "/p", "", "a", 1, BodyFraming::Kind::chunked, 0, false, false, true},
    {"PUT /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", "PUT", "/p",
     "/p", "/p", "", "a", 1, BodyFraming::Kind::length, 5, false, false, false},
    {"GET /x HTTP/1.0\r\n\r\n", "GET", "/x", "/x", "/x", "", "", 0, BodyFraming::Kind::none, 0,
     true, false, false},
    {"GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/x", "/x", "/x", "", "", 0,
     BodyFraming::Kind::none, 0, false, true, false},
    // The absolute form names the host; the Host field is still required.
    {"GET http://example.com:81/d/e?q HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
     "http://example.com:81/d/e?q", "/d/e", "/d/e", "q", "example.com:81", 1,
     BodyFraming::Kind::none, 0, false, false, false},
    {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", "*", "*", "", "a", 1,
     BodyFraming::Kind::none, 0, false, false, false},
    // The HTTP/2 preface reads as a request (it is answered by the router's "*" rule).
    {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "*", "", "", 0, BodyFraming::Kind::none, 0, false,
     false, false},
    // Empty Host is allowed; values are trimmed; obs-text in values is kept.
    {"GET / HTTP/1.1\r\nHost:\r\nX-A: \t v\xc3\xa9 \t\r\n\r\n", "GET", "/", "/", "/", "", "", 1,
     BodyFraming::Kind::none, 0, false, false, false},
};

// Every row is read whole and in pieces of 1, 2 and 7 bytes, and each splitting must give the same
// parse.
TEST(RequestReaderTest, ReadsGoodRequestsWhateverTheirSplitting) {
  for (const GoodCase& c : kGood) {
    SCOPED_TRACE(c.input);
    // "NEXT" alone can never end a head, so a reader that read past the empty line would show it
    // in headBytes or the parsed fields.
    std::string input = std::string(c.input) + "NEXT"; // the next request's first bytes
    for (size_t step : {0, 1, 2, 7}) {
      ParsedRequest out;
      size_t headBytes = 0;
      RequestError error;
      ASSERT_EQ(readInSteps(input, step, out, headBytes, error), Status::complete) << step;
      // This counts leading blank lines and the final empty line. For the second row that includes
      // its "\r\n\n" prefix and the closing "\n\n".
      EXPECT_EQ(headBytes, std::string_view(c.input).size());
      const Request& r = out.request;
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, c.target);
      EXPECT_EQ(r.rawPath, c.rawPath);
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.query, c.query);
      EXPECT_EQ(r.host, c.host);
      EXPECT_EQ(r.versionMinor, c.minor);
      EXPECT_EQ(out.body.kind, c.body);
      EXPECT_EQ(out.body.length, c.length);
      EXPECT_EQ(out.peerWantsClose, c.peerWantsClose);
      EXPECT_EQ(out.keepAliveAsked, c.keepAliveAsked);
      EXPECT_EQ(out.closeAfter, c.closeAfter);
    }
  }
}

// n runs from 0 (empty input) up to one byte short of the head. Every proper prefix must be
// incomplete, including those ending between the CR and LF of the last line.
TEST(RequestReaderTest, EveryPrefixOfAGoodRequestIsIncomplete) {
  for (const GoodCase& c : kGood) {
    std::string_view input = c.input;
    for (size_t n = 0; n < input.size(); ++n) {
      RequestReader fresh; // a fresh reader sees the prefix at once
      ParsedRequest out;
      size_t headBytes = 0;
      RequestError error;
      EXPECT_EQ(fresh.read(input.substr(0, n), out, headBytes, error), Status::incomplete)
          << c.input << " prefix " << n;
    }
  }
}

// Lookups ignore the case of names. values() returns every occurrence in the order sent, whatever
// case each one used.
TEST(RequestReaderTest, KeepsEveryOccurrenceOfAFieldInOrder) {
  RequestReader reader;
  ParsedRequest out;
  size_t headBytes = 0;
  RequestError error;
  ASSERT_EQ(
      reader.read("GET / HTTP/1.1\r\nHost: a\r\nX-V: 1\r\nx-v: 2\r\nOther: o\r\nX-v: 3\r\n\r\n",
                  out, headBytes, error),
      Status::complete);
  // The three X-V lines are spelled X-V, x-v and X-v, with another field between them, yet all
  // three come back in order.
  std::vector<std::string_view> v = out.request.headers.values("X-V");
  EXPECT_EQ(v, (std::vector<std::string_view>{"1", "2", "3"}));
  ASSERT_NE(out.request.headers.get("OTHER"), nullptr);
  EXPECT_EQ(*out.request.headers.get("other"), "o");
}

// The exact bytes errorAnswer gives for errors without detail. There is no Content-Length, and
// Connection: close marks the body's end.
const std::string kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

// The detail follows the status in both the status line and the body. For ("400 Bad Request",
// "malformed Host header") the status line is "HTTP/1.1 400 Bad Request: malformed Host header".
std::string answerWithDetail(const char* status, const char* detail) {
  return std::string("HTTP/1.1 ") + status + ": " + detail +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status +
         ": " + detail;
}

// answer is a std::string so that table rows can hold answers built by answerWithDetail.
struct BadCase {
  const char* input;
  std::string answer;
};

// Rows with a detail come first, then two 501 rows, then plain 400s. The last row has no empty
// line at all, so it must be refused once its request line ends with LF.
const BadCase kBad[] = {
    {"GET / HTTP/1.1\r\n\r\n", answerWithDetail("400 Bad Request", "missing required Host header")},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     answerWithDetail("400 Bad Request", "malformed Host header")},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
     answerWithDetail("400 Bad Request", "malformed Host header")},
    {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
     answerWithDetail("400 Bad Request", "invalid header name")},
    {"GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n",
     answerWithDetail("400 Bad Request", "invalid header name")},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
     answerWithDetail("400 Bad Request", "invalid header value")},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n",
     answerWithDetail("400 Bad Request", "invalid header value")},
    {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
     answerWithDetail("505 HTTP Version Not Supported", "unsupported protocol version")},
    {"GET / HTTP/0.9\r\n\r\n",
     answerWithDetail("505 HTTP Version Not Supported", "unsupported protocol version")},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
     "close\r\n\r\nUnsupported transfer encoding"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
     "close\r\n\r\nUnsupported transfer encoding"},
    // Everything else unreadable: 400 without detail.
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n folded\r\n\r\n", kAnswer400},
    {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET /%4 HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET / http/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", kAnswer400},
    {"\r\rGET / HTTP/1.1\r\n\r\n", kAnswer400},
    // A broken request line is refused as soon as the line is whole.
    {"\x16\x03\x01\x02\x01\x01\x01\x01\xfc\x03\x03\n", kAnswer400},
};

// Each malformed input is read whole and in pieces of 1 and 5 bytes. It must be refused with the
// same answer either way.
TEST(RequestReaderTest, AnswersEachMalformedRequestExactly) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.input);
    for (size_t step : {0, 1, 5}) {
      ParsedRequest out;
      size_t headBytes = 0;
      RequestError error;
      ASSERT_EQ(readInSteps(c.input, step, out, headBytes, error), Status::malformed) << step;
      EXPECT_EQ(errorAnswer(error), c.answer);
    }
  }
}

TEST(RequestReaderTest, LimitsTheHeadTo1052672Bytes) {
  const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  // headOf(total) gives a head of exactly total bytes, with the filler between the fixed line and
  // the final CR LF CR LF. total must be at least line.size() + end.size(), since the subtraction
  // is unsigned.
  auto headOf = [&](size_t total) {
    return line + std::string(total - line.size() - end.size(), 'v') + end;
  };
  const std::string answer431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  {
    std::string head = headOf(kMaxHeadBytes);
    RequestReader reader;
    ParsedRequest out;
    size_t headBytes = 0;
    RequestError error;
    // A head of exactly kMaxHeadBytes still completes, so the limit counts the whole head
    // including its empty line.
    EXPECT_EQ(reader.read(head, out, headBytes, error), Status::complete);
    EXPECT_EQ(headBytes, kMaxHeadBytes);
  }
  // The first input is one byte over with a proper end; the second is a head that never ends and
  // passes the limit. The third is nothing but blank lines, which shows that the blank lines
  // before a request line count toward the limit too.
  for (std::string input : {headOf(kMaxHeadBytes + 1), line + std::string(kMaxHeadBytes, 'v'),
                            std::string(kMaxHeadBytes, '\n')}) {
    // Read whole and in 4096-byte pieces, so the limit holds both when the bytes come at once and
    // when they come gradually.
    for (size_t step : {0, 4096}) {
      ParsedRequest out;
      size_t headBytes = 0;
      RequestError error;
      ASSERT_EQ(readInSteps(input, step, out, headBytes, error), Status::malformed);
      EXPECT_EQ(errorAnswer(error), answer431);
    }
  }
}

// A connection's buffer may move between two reads of one head (it grows, or is compacted).
// The request line checked in the first call must then be read again from the bytes of the
// call that finds the head's end, never from where the line was before. The old copy is
// overwritten and freed, so a look at it shows as wrong texts (or a sanitizer's report).
TEST(RequestReaderTest, ALineCheckedEarlierIsReadFromTheBytesOfTheLastCall) {
  const std::string line = "GET /first%20path?q=1 HTTP/1.1\r\n";
  const std::string rest = "Host: example.com\r\nX-A: b\r\n\r\n";
  RequestReader reader;
  ParsedRequest out;
  size_t headBytes = 0;
  RequestError error;
  // The first buffer is on the heap, so freeing it leaves any look back at it visibly wrong.
  auto before = std::make_unique<std::string>(line + "Host: exa");
  // This call sees the whole request line but only part of the Host field, so the line is checked
  // and the head is not yet complete.
  ASSERT_EQ(reader.read(*before, out, headBytes, error), Status::incomplete);
  std::string moved = line + rest;
  // The old bytes are overwritten, then freed, before the reader is called with the new buffer.
  std::fill(before->begin(), before->end(), 'Z');
  before.reset();
  // Every expected value below must come from moved; anything read from the old bytes would show
  // as Z's.
  ASSERT_EQ(reader.read(moved, out, headBytes, error), Status::complete);
  EXPECT_EQ(headBytes, moved.size());
  EXPECT_EQ(out.request.method, "GET");
  EXPECT_EQ(out.request.target, "/first%20path?q=1");
  EXPECT_EQ(out.request.path, "/first path");
  EXPECT_EQ(out.request.query, "q=1");
  EXPECT_EQ(out.request.host, "example.com");
  ASSERT_NE(out.request.headers.get("x-a"), nullptr);
  EXPECT_EQ(*out.request.headers.get("x-a"), "b");
}

// A '%' must be followed by two hex digits of either case, otherwise the result is nullopt. '+'
// stays '+', "%2f" becomes '/' here, and "%00" yields a NUL byte, which is why that expected
// string is built with an explicit length.
TEST(PercentDecodeTest, DecodesOrRefuses) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"/a%2fb%2F", "/a/b/"},
      {"%00x", std::string("\0x", 2)},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"+%20", "+ "},
      {"%", std::nullopt},
      {"%a", std::nullopt},
      {"a%g0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

// Unlike the request reader, feed is given only the new piece. It reports in used how many bytes
// of that piece belong to the body, and the sum must equal the body's length. For
// "5\r\nhello\r\n0\r\n\r\n" that is 3 + 7 + 3 + 2 = 15.
TEST(ChunkedSkipperTest, FindsTheEndOfTheBodyWhateverTheSplitting) {
  using S = ChunkedSkipper::Status;
  struct Case {
    std::string_view body; // followed by "NEXT" in the input
    S status;
    size_t used; // for done: the body's length
  } cases[] = {
      {"0\r\n\r\n", S::done, 5},
      {"5\r\nhello\r\n0\r\n\r\n", S::done, 15},
      {"5;ext=1 \r\nhello\r\nA\nabcdefghij\n0\nTrailer: x\r\nT2: y\n\r\n", S::done, 52},
      {"5\r\nhelloX", S::malformed, 0},
      {"x\r\n", S::malformed, 0},
      {"\r\n", S::malformed, 0},
      {"1000000000000000\r\n", S::malformed, 0},
      {"5\r\nhel", S::more, 0},
  };
  for (const Case& c : cases) {
    // The "more" row gets no "NEXT". With it, "NE" would complete the five data bytes, and "XT" in
    // place of their CR LF would make the row malformed.
    std::string input = std::string(c.body) + (c.status == S::more ? "" : "NEXT");
    for (size_t step : {input.size(), size_t{1}, size_t{3}}) {
      ChunkedSkipper skipper;
      size_t total = 0;
      S s = S::more;
      // Feeding stops at the first status that is not more. Only the last piece's used stops at
      // the body's end, which keeps "NEXT" out of the total.
      for (size_t pos = 0; pos < input.size() && s == S::more;) {
        size_t n = std::min(step, input.size() - pos);
        size_t used = 0;
        s = skipper.feed(std::string_view(input).substr(pos, n), used);
        total += used;
        pos += n;
      }
      EXPECT_EQ(s, c.status) << c.body << " step " << step;
      // Only done results check the total; after malformed, used carries no expected count.
      if (c.status == S::done) {
        EXPECT_EQ(total, c.used) << c.body << " step " << step;
      }
    }
  }
}

// 5002 bytes of chunk line with no line end are refused at once instead of waiting for more, so
// the skipper bounds a chunk line's length.
TEST(ChunkedSkipperTest, RefusesEndlessChunkLines) {
  ChunkedSkipper skipper;
  std::string line = "1;" + std::string(5000, 'x');
  size_t used = 0;
  EXPECT_EQ(skipper.feed(line, used), ChunkedSkipper::Status::malformed);
}

} // namespace
} // namespace http
