// Dispatch before the routes: path cleaning, the asterisk target, redirects, route choice.
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/request.h"

namespace http {
namespace {

// Records what a handler did with its answer.
class RecordingWriter final : public ResponseWriter {
public:
  // Returns the stored fields themselves, so a test can read back what the router set, such as
  // Location or Content-Type.
  Headers& header() override { return header_; }
  // Only the first status sticks, so the implicit 200 from a later write can never overwrite a
  // 301, 400 or 404 that the router set earlier.
  void writeHeader(int status) override {
    if (status_ == 0)
      status_ = status;
  }
  // As with a real writer, writing body bytes before any status counts as a 200; every write is
  // recorded and reported as accepted.
  bool write(std::string_view bytes) override {
    writeHeader(200);
    body_.append(bytes);
    return true;
  }
  // File sending does nothing and take-over is always refused, so these tests observe only the
  // status, the fields and the bytes written.
  bool sendFile(int, off_t, size_t) override { return true; }
  std::optional<Connection> takeOver() override { return std::nullopt; }

  Headers header_;
  int status_ = 0;
  std::string body_;
};

// Parses a whole request text. The test fails without stopping if the reader does not report it
// complete, and the request is returned anyway so the case loop goes on.
Request requestFor(std::string_view text) {
  RequestReader reader;
  ParsedRequest out;
  size_t headBytes = 0;
  RequestError error;
  EXPECT_EQ(reader.read(text, out, headBytes, error), RequestReader::Status::complete) << text;
  return out.request;
}

// Each ".." removes one segment and never climbs above the root, so "/a/b/../../.." gives "/".
// Repeated and "." segments vanish, and a relative input gains its leading slash.
TEST(CleanPathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/../b", "/b"},
      {"//x", "/x"},
      {"/x/./y/", "/x/y/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/b/../../..", "/"},
      {"/a//b///", "/a/b/"},
      {"/.hidden/..x/...", "/.hidden/..x/..."},
      {"/%2e%2e/a", "/%2e%2e/a"}, // escaped dots are not seen here
      {"/file", "/file"},
  };
  // The input is streamed into each failure so the failing case can be told apart.
  for (const Case& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Paths that are already clean are copied whole; each case sits on a border of that shortcut
// and must give the same text as the full cleaning, in both trailing-slash modes.
TEST(CleanPathTest, AlreadyCleanPathsAndTheirNeighboursInBothModes) {
  // keep and drop are the expected results under TrailingSlash::keep and TrailingSlash::drop.
  struct Case {
    const char* in;
    const char* keep;
    const char* drop;
  } cases[] = {
      {"/", "/", "/"},       {"/a", "/a", "/a"},
      {"/a/", "/a/", "/a"},  {"/a/b.c", "/a/b.c", "/a/b.c"},
      {"/a//", "/a/", "/a"}, {"//", "/", "/"},
      {"/a/.", "/a", "/a"},  {"/a/..", "/", "/"},
      {"/./", "/", "/"},     {"/.a/..b/a..", "/.a/..b/a..", "/.a/..b/a.."},
      {"a", "/a", "/a"},     {"/a/b/", "/a/b/", "/a/b"},
  };
  // For example, "/a//" becomes "/a/" under keep but "/a" under drop, while "/" stays "/" in both
  // modes because the root keeps its slash.
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in, TrailingSlash::keep), c.keep) << c.in;
    EXPECT_EQ(cleanPath(c.in, TrailingSlash::drop), c.drop) << c.in;
  }
}

// Segments are compared after percent-decoding and case-sensitively. So "/fil%65" reaches the file
// route, and a query does not count. "/fil%2Fe" does not reach it, because the decoded slash stays
// inside one segment.
TEST(RouterTest, ChoosesTheRouteByDecodedSegments) {
  struct Case {
    const char* target;
    bool file;
  } cases[] = {
      {"/file", true},     {"/fil%65", true},  {"/file?x=1", true}, {"/File", false},
      {"/file/", false},   {"/file/x", false}, {"/", false},        {"/files", false},
      {"/fil%2Fe", false}, {"/a/file", false},
  };
  // A fresh router and fresh captures per case keep an earlier case's handler choice from leaking
  // into the next.
  for (const Case& c : cases) {
    std::string which;
    std::string path;
    // The first handler is expected for "/file" only; the second takes every other target and
    // records the path it was given.
    Router router{[&](ResponseWriter&, const Request&) { which = "file"; },
                  [&](ResponseWriter&, const Request& r) {
                    which = "root";
                    path = r.path;
                  }};
    RecordingWriter w;
    // A Host field is included because an HTTP/1.1 request without one is refused before routing.
    router.serve(w, requestFor("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(which, c.file ? "file" : "root") << c.target;
    if (!c.file) {
      EXPECT_EQ(path.front(), '/') << c.target;
    }
  }
}

TEST(RouterTest, RedirectsUncleanPathsWithTheQuery) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
    const char* contentType; // "" when absent
    const char* body;
  } cases[] = {
      {"GET", "/a/../b", "/b", "text/html; charset=utf-8",
       "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/a/../b", "/b", "text/html; charset=utf-8",
       "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"POST", "/a/../b", "/b", "", ""},
      {"GET", "//x", "/x", "text/html; charset=utf-8", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./y/", "/x/y/", "text/html; charset=utf-8",
       "<a href=\"/x/y/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../b?k=v&w='", "/b?k=v&w='", "text/html; charset=utf-8",
       "<a href=\"/b?k=v&amp;w=&#39;\">Moved Permanently</a>.\n\n"},
      {"GET", "http://h", "/", "text/html; charset=utf-8",
       "<a href=\"/\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    // Set by either handler; a redirect must answer before any route runs.
    bool called = false;
    Router router{[&](ResponseWriter&, const Request&) { called = true; },
                  [&](ResponseWriter&, const Request&) { called = true; }};
    RecordingWriter w;
    router.serve(
        w, requestFor(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Labels every failure in this iteration with its method and target.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.status_, 301);
    // Fatal here so that the dereference on the next line only runs when the field exists.
    ASSERT_NE(w.header_.get("Location"), nullptr);
    EXPECT_EQ(*w.header_.get("Location"), c.location);
    const std::string_view* ct = w.header_.get("Content-Type");
    // A missing field is compared as the empty string, matching the "" entries in the table.
    EXPECT_EQ(ct ? *ct : "", c.contentType);
    EXPECT_EQ(w.body_, c.body);
  }
}

// Only OPTIONS with the asterisk target is answered 200 with an empty body. Any other method gets
// 400, with Connection: close added for the HTTP/1.1 and HTTP/2.0 forms but not for HTTP/1.0.
TEST(RouterTest, AnswersAsteriskTargetsWithoutARoute) {
  struct Case {
    const char* request;
    int status;
    const char* connection; // "" when absent
    const char* contentLength;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "0"},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, "close", ""},
      {"GET * HTTP/1.0\r\n\r\n", 400, "", ""},
      {"PRI * HTTP/2.0\r\n\r\n", 400, "close", ""},
  };
  for (const Case& c : cases) {
    bool called = false;
    Router router{[&](ResponseWriter&, const Request&) { called = true; },
                  [&](ResponseWriter&, const Request&) { called = true; }};
    RecordingWriter w;
    router.serve(w, requestFor(c.request));
    EXPECT_FALSE(called) << c.request;
    EXPECT_EQ(w.status_, c.status) << c.request;
    const std::string_view* conn = w.header_.get("Connection");
    EXPECT_EQ(conn ? *conn : "", c.connection) << c.request;
    const std::string_view* cl = w.header_.get("Content-Length");
    EXPECT_EQ(cl ? *cl : "", c.contentLength) << c.request;
    EXPECT_EQ(w.body_, "");
  }
}

TEST(RouterTest, AnUnsetRouteAnswers404) {
  // A default-built router has no handlers, so every target falls through to the built-in 404.
  Router router;
  RecordingWriter w;
  router.serve(w, requestFor("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(w.status_, 404);
  EXPECT_EQ(w.body_, "404 page not found\n");
  // Dereferenced without a null check, so this field is required to be present.
  EXPECT_EQ(*w.header_.get("X-Content-Type-Options"), "nosniff");
}

} // namespace
} // namespace http
