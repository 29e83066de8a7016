// The static file handler driven directly through a recording ResponseWriter, against a
// ./public-like tree built in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "fake_writer.h"
#include "static/static.h"
#include "tree.h"

namespace statictest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One request as the handler will see it. Headers keep their order, and each pair is added on its
// own, so a name may appear twice.
struct Ask {
  std::string method = "GET";
  std::string target; // path, percent-encoded, with an optional "?query"
  std::vector<std::pair<std::string, std::string>> headers;
};

// Decodes each valid %XX escape exactly once. Any other '%' is kept as a literal byte, including
// one with fewer than two characters after it. So "/%2e%2e/x" becomes "/../x", "%252e" becomes
// "%2e" (not "."), and "%00" puts a NUL byte into the path.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      // Only reached after isxdigit has passed, so a letter is a-f or A-F. For example, 'E' is
      // lowered to 'e' and yields 14.
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    };
    // The bound needs both hex digits inside the string. For "%41" (size 3, i 0), 2 < 3 holds; a
    // trailing "%4" fails and is copied as is.
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%2E" gives 2*16 + 14 = 46, the byte '.'.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own increment then moves past the second one.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The tree is built once for the whole suite and shared by every test. Files a test adds, such as
// later.txt, stay for the tests after it.
class StaticTest : public ::testing::Test {
protected:
  // Runs before the first test of the suite, so tree is never null inside a test.
  static void SetUpTestSuite() { tree = new Tree(); }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }

  // Fills an http::Request from the target and calls serveStatic synchronously, then returns what
  // the writer recorded. Only the path is percent-decoded; the query stays raw. For example,
  // "/sub?k=v&z" gives rawPath "/sub", path "/sub" and query "k=v&z".
  static FakeWriter serve(const Ask& ask) {
    http::Request r;
    r.method = ask.method;
    r.target = ask.target;
    // Splits at the first '?', so a later '?' stays in the query. With no '?', q is npos,
    // substr(0, npos) keeps the whole target and the query is empty.
    size_t q = ask.target.find('?');
    r.rawPath = ask.target.substr(0, q);
    r.path = percentDecode(r.rawPath);
    r.query = q == std::string::npos ? "" : ask.target.substr(q + 1);
    for (const auto& [n, v] : ask.headers)
      r.headers.add(n, v);
    // The writer is told whether the request is HEAD. The HEAD tests below expect its sent count
    // to stay 0.
    FakeWriter w(ask.method == "HEAD");
    staticfiles::serveStatic(w, r, tree->root);
    return w;
  }
  // A plain GET with no headers, used by most tests.
  static FakeWriter get(const std::string& target) { return serve({"GET", target, {}}); }

  static Tree* tree;
};
Tree* StaticTest::tree = nullptr;

// A request for "/" answers with the root's index.html. Its mtime is not fixed by Tree, so only
// the presence of Last-Modified is checked.
TEST_F(StaticTest, RootServesIndexHtmlWithAllFields) {
  FakeWriter w = get("/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.get("Accept-Ranges"), "bytes");
  // 39 is the byte count of the index page text that Tree writes: 15 + 7 + 8 + 8 + 1.
  EXPECT_EQ(w.get("Content-Length"), "39");
  EXPECT_NE(w.get("Last-Modified"), "<absent>");
  EXPECT_EQ(w.body, "<!doctype html><title>ionrelay</title>\n");
  EXPECT_FALSE(w.tookOver);
}

// HEAD gets the full length but no bytes. Every other method, even an unknown one like "BREW", is
// served like GET.
TEST_F(StaticTest, HeadHasLengthButNoBodyAndOtherMethodsGetTheBody) {
  FakeWriter head = serve({"HEAD", "/app.js", {}});
  EXPECT_EQ(head.status, 200);
  // 19 is the length of "console.log('hi');\n".
  EXPECT_EQ(head.get("Content-Length"), "19");
  EXPECT_EQ(head.sent, 0u);
  for (const char* method : {"POST", "PUT", "DELETE", "BREW"}) {
    FakeWriter w = serve({method, "/app.js", {}});
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.body, "console.log('hi');\n") << method;
    EXPECT_EQ(w.get("Content-Type"), "text/javascript; charset=utf-8") << method;
  }
}

// Every redirect Location is relative to the request's own path, and the raw query follows a '?'.
// A path ending in index.html becomes "./" without any open. A directory named without its slash
// gets its last segment plus '/'. A file named with a trailing slash gets "../" plus its name. The
// Location carries the decoded name, so "%20" comes back as a space.
TEST_F(StaticTest, RedirectsAreRelativeKeepTheQueryAndHaveNoBody) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html?a=1", "./?a=1"},
      {"/nothere/index.html", "./"}, // nothing is opened first
      {"/sub", "sub/"},
      {"/sub?k=v&z", "sub/?k=v&z"},
      {"/a%20b", "a b/"},
      {"/app.js/", "../app.js"},
      {"/sub/other.txt/?q", "../other.txt?q"},
      {"/sub/%2e", "./"}, // the decoded "." names the directory itself
  };
  // A redirect has no Content-Type and an empty body.
  for (const Case& c : cases) {
    FakeWriter w = get(c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.get("Location"), c.location) << c.target;
    EXPECT_EQ(w.get("Content-Type"), "<absent>") << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
}

// Error answers are plain text with nosniff. A NUL byte in the decoded path and a 5000-byte name
// both give 500, while a FIFO or a path running through a regular file gives 404.
TEST_F(StaticTest, PlainErrorAnswers) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/missing.txt", 404, "404 page not found\n"},
      {"/app.js/x", 404, "404 page not found\n"}, // runs through a regular file
      {"/sub/missing/deeper", 404, "404 page not found\n"},
      {"/%00", 500, "500 Internal Server Error\n"},
      {"/ten.txt%00.html", 500, "500 Internal Server Error\n"},
      {"/fifo", 404, "404 page not found\n"}, // never opened for reading, never waits
      {"/" + std::string(5000, 'n'), 500, "500 Internal Server Error\n"}, // ENAMETOOLONG
  };
  for (const Case& c : cases) {
    FakeWriter w = get(c.target);
    // Cuts the target to 40 bytes so the 5000-byte case keeps its failure message short.
    EXPECT_EQ(w.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(w.body, c.body) << c.target.substr(0, 40);
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
  }
}

// Whatever the encoding, a request never names anything above the root: the decoded dot
// segments are cleaned away, backslashes are ordinary name bytes, and a double encoding
// decodes once only.
TEST_F(StaticTest, TraversalNeverLeavesTheRoot) {
  // An empty expected body means that only the status and the absence of the secret are checked
  // for that case. "/../x" must serve the root's own x ("inside x\n"), never the x beside the
  // root.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/../secret.txt", 404, ""},
      {"/../x", 200, "inside x\n"},
      {"/%2e%2e/x", 200, "inside x\n"},
      {"/%2E%2E/%2e%2E/x", 200, "inside x\n"},
      {"/sub/%2e%2e/%2e%2e/%2e%2e/x", 200, "inside x\n"},
      {"/%2e%2e%2fsecret.txt", 404, ""},
      {"/..%2f..%2fsecret.txt", 404, ""},
      {"/%2e%2e%2f%2e%2e%2fx", 200, "inside x\n"},
      {"/..%5csecret.txt", 404, ""},
      {"/..\\secret.txt", 404, ""},
      {"/%252e%252e/secret.txt", 404, ""},
      {"/.../secret.txt", 404, ""},
      {"/%2e%2e", 301, ""}, // the root, asked without its slash
      {"/..%00/secret.txt", 500, ""},
      {"//../secret.txt", 404, ""},
      {"/./../sub/../../secret.txt", 404, ""},
  };
  for (const Case& c : cases) {
    FakeWriter w = get(c.target);
    // Both dir/secret.txt and dir/x hold kOutsideSecret, so any escape to the parent directory, by
    // either name, would show up here.
    EXPECT_THAT(w.body, Not(HasSubstr(kOutsideSecret))) << c.target;
    EXPECT_EQ(w.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.target;
    }
  }
}

// Links are followed wherever they point: linked.txt leads to ten.txt, and uplink.txt leads to
// ../secret.txt outside the root.
TEST_F(StaticTest, SymbolicLinksInsideTheTreeAreFollowed) {
  FakeWriter w = get("/linked.txt");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "0123456789");
  // A link that the tree's owner points outside is followed too: links are trusted content.
  EXPECT_EQ(get("/uplink.txt").body, kOutsideSecret);
}

// Root reads every file, so the refused opens are shown by an unprivileged child process: a
// file that may not be read, and a directory that may be searched but not read, even though
// its index page could be opened by its full path.
TEST_F(StaticTest, UnreadableEntriesAreForbidden) {
  // private.txt has mode 0600. sealed has mode 0311, so it may be searched but not read, and is
  // refused as a whole.
  const char* const targets[] = {"/private.txt", "/sealed/"};
  if (::geteuid() != 0) {
    for (const char* target : targets) {
      FakeWriter w = get(target);
      EXPECT_EQ(w.status, 403) << target;
      EXPECT_EQ(w.body, "403 Forbidden\n") << target;
    }
    return;
  }
  for (const char* target : targets) {
    // Each target gets its own child process, so the dropped ids never reach the test process
    // itself.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group ids are dropped first, because once the user id is unprivileged the process may
      // no longer change its groups. Exit code 99 marks a drop that failed.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(99);
      // A gtest failure inside the child would not reach the parent, so the outcome travels back
      // as the exit code (0 or 1). _exit skips the atexit handlers and stdio flushing that the
      // child inherited.
      FakeWriter w = get(target);
      ::_exit(w.status == 403 && w.body == "403 Forbidden\n" ? 0 : 1);
    }
    int st = 0;
    // Waits for this child only. The child must exit normally, not by a signal, for its status to
    // be read.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 99)
      GTEST_SKIP() << "cannot drop to an unprivileged user here; root reads every file";
    EXPECT_EQ(WEXITSTATUS(st), 0) << target << ": the unprivileged child did not get 403";
  }
}

// A directory whose index.html is a regular file serves that page, with the html type taken from
// the page's name.
TEST_F(StaticTest, DirectoryIndexTakesTheDirectorysPlace) {
  FakeWriter w = get("/sub/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>sub index</p>\n");
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
}

// An index.html that is not a regular file is no page: the directory is listed instead, and
// the FIFO is never read (which would wait for a writer).
TEST_F(StaticTest, IndexThatIsNoRegularFileGivesTheListing) {
  // idxdir's index.html is a directory, so it is listed with a trailing slash. idxfifo's
  // index.html is a FIFO, so it is listed plain.
  struct Case {
    std::string target, entry;
  } cases[] = {{"/idxdir/", "<a href=\"index.html/\">index.html/</a>"},
               {"/idxfifo/", "<a href=\"index.html\">index.html</a>"}};
  for (const Case& c : cases) {
    FakeWriter w = get(c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    // The listing is "<pre>\n", then one line per entry, then "</pre>\n".
    EXPECT_EQ(w.body, "<pre>\n" + c.entry + "\n</pre>\n") << c.target;
  }
}

// Entries are sorted by raw bytes: '.' (0x2E) sorts before '<' (0x3C), and "é" (0xC3) sorts last.
// Hrefs are percent-encoded (space, '<', '>', '?', '#', '%' and non-ASCII bytes), while '&' stays
// as is. The link text is HTML-escaped instead. "x:y" gets a "./" prefix so the colon is not read
// as a scheme. Only real directories get '/': zlink, a link to sub, does not.
TEST_F(StaticTest, ListingIsSortedEscapedAndMarked) {
  FakeWriter w = get("/list/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  // Tree sets the list directory's mtime after creating its entries, so the listing carries that
  // exact time.
  EXPECT_EQ(w.get("Last-Modified"), kMtimeText);
  EXPECT_EQ(w.body, "<pre>\n"
                    "<a href=\".hidden\">.hidden</a>\n"
                    "<a href=\"%3Ci%3E&.txt\">&lt;i&gt;&amp;.txt</a>\n"
                    "<a href=\"a%20b.txt\">a b.txt</a>\n"
                    "<a href=\"b.txt\">b.txt</a>\n"
                    "<a href=\"sub/\">sub/</a>\n"
                    "<a href=\"./x:y\">x:y</a>\n"
                    "<a href=\"zlink\">zlink</a>\n"
                    "<a href=\"%C3%A9t%C3%A9%3F%23%25.txt\">\xC3\xA9t\xC3\xA9?#%.txt</a>\n"
                    "</pre>\n");
  EXPECT_EQ(w.get("Content-Length"), std::to_string(w.body.size()));
}

// A listing honours If-Modified-Since, and only for GET and HEAD. If-None-Match, If-Match and
// Range leave it a plain 200.
TEST_F(StaticTest, ListingHonoursOnlyIfModifiedSince) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kMtimeText}}, 304},
      {"HEAD", {{"If-Modified-Since", kMtimeText}}, 304},
      {"POST", {{"If-Modified-Since", kMtimeText}}, 200},
      {"GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"x\""}}, 200},
      {"GET", {{"Range", "bytes=0-3"}}, 200},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve({c.method, "/list/", c.headers});
    // Each case has at least one header, so headers[0] is always there to label it.
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.headers[0].first;
    if (c.status == 304) {
      EXPECT_EQ(w.get("Content-Type"), "<absent>");
      EXPECT_EQ(w.sent, 0u);
    }
  }
}

// The type comes from the extension table first, and case does not matter ("STYLE.CSS"). Without a
// known extension it comes from the content. data.bin holds a NUL byte, so it is binary. page is
// HTML because its leading whitespace is skipped before "<!DOCTYPE HTML". empty.txt has no bytes,
// so it takes its type from ".txt".
TEST_F(StaticTest, ContentTypeFromTableThenSniffing) {
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/STYLE.CSS", "text/css; charset=utf-8"},   {"/data.bin", "application/octet-stream"},
      {"/notes", "text/plain; charset=utf-8"},     {"/page", "text/html; charset=utf-8"},
      {"/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    FakeWriter w = get(c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.get("Content-Type"), c.type) << c.target;
  }
  // Sniffing reads but the whole file is still sent from its first byte.
  EXPECT_EQ(get("/page").body, " \n\t<!DOCTYPE HTML><html></html>");
}

// The date text of the last answer is kept for the next one: files with different times,
// asked for in turn, must each get their own.
TEST_F(StaticTest, LastModifiedIsEachFilesOwnWhenTimesAlternate) {
  // later.txt is one day (86400 s) after kMtime, so its date text differs from ten.txt's.
  writeFile(tree->root + "/later.txt", "later\n");
  setMtime(tree->root + "/later.txt", kMtime + 86400, 0);
  // Two rounds, so each file follows a file with a different time in both passes. data.bin, with
  // its epoch time, must not pick up the text kept from the answer before it.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get("/ten.txt").get("Last-Modified"), kMtimeText);
    EXPECT_EQ(get("/later.txt").get("Last-Modified"), "Wed, 15 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(get("/data.bin").get("Last-Modified"), "<absent>");
  }
}

// A zero mtime sends no Last-Modified, and If-Modified-Since is ignored for that file.
TEST_F(StaticTest, EpochModificationTimeMeansUnknown) {
  FakeWriter w = serve({"GET", "/data.bin", {{"If-Modified-Since", kMtimeText}}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Last-Modified"), "<absent>");
}

// The 412 checks come first: If-Match, or If-Unmodified-Since when If-Match is absent. Then
// If-None-Match applies: 304 for GET and HEAD, 412 otherwise. If-Modified-Since counts only when
// If-None-Match is absent or empty, and only for GET and HEAD. No tag ever matches; only "*" does.
TEST_F(StaticTest, ConditionalRequests) {
  // One second either side of kMtime. The file's half-second fraction is cut, so kMtimeText itself
  // compares as equal.
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string why;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kMtimeText}}, 304, "equal date, fraction cut"},
      {"HEAD", {{"If-Modified-Since", kMtimeText}}, 304, "HEAD like GET"},
      {"GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "RFC 850 date"},
      {"GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "asctime date"},
      {"GET", {{"If-Modified-Since", earlier}}, 200, "one second earlier"},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200, "unreadable date counts as absent"},
      {"POST", {{"If-Modified-Since", kMtimeText}}, 200, "only GET and HEAD"},
      {"GET", {{"If-None-Match", "*"}}, 304, "star"},
      {"GET", {{"If-None-Match", " \"a\", *"}}, 304, "star after a tag"},
      {"POST", {{"If-None-Match", "*"}}, 412, "star for another method"},
      {"GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kMtimeText}},
       200,
       "a present If-None-Match hides the date"},
      {"GET", {{"If-None-Match", "bogus, *"}}, 200, "reading ends at a non-tag"},
      {"GET", {{"If-None-Match", ""}, {"If-Modified-Since", kMtimeText}}, 304, "empty = absent"},
      {"GET", {{"If-Match", "\"abc\""}}, 412, "a tag never matches"},
      {"GET", {{"If-Match", "W/\"abc\", \"d\""}}, 412, "weak tags neither"},
      {"GET", {{"If-Match", "*"}}, 200, "star holds"},
      {"GET", {{"If-Match", "\"a\",*"}}, 200, "star after a tag"},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200, "If-Match decides"},
      {"GET", {{"If-Unmodified-Since", earlier}}, 412, "modified after the date"},
      {"PUT", {{"If-Unmodified-Since", earlier}}, 412, "every method"},
      {"GET", {{"If-Unmodified-Since", kMtimeText}}, 200, "not after the date"},
      {"GET", {{"If-Unmodified-Since", "garbage"}}, 200, "unreadable"},
      {"GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, 412, "412 comes first"},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve({c.method, "/ten.txt", c.headers});
    EXPECT_EQ(w.status, c.status) << c.why;
    // Last-Modified is sent even with a 304 or a 412.
    EXPECT_EQ(w.get("Last-Modified"), kMtimeText) << c.why;
    // A 304 or a 412 carries no body, no Content-Type and no Content-Length.
    if (c.status != 200) {
      EXPECT_EQ(w.sent, 0u) << c.why;
      EXPECT_EQ(w.get("Content-Type"), "<absent>") << c.why;
      EXPECT_EQ(w.get("Content-Length"), "<absent>") << c.why;
    } else {
      EXPECT_EQ(w.body, "0123456789") << c.why;
    }
  }
}

TEST_F(StaticTest, ByteRanges) {
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> more;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=0-0", {}, 206, "bytes 0-0/10", "0"},
      {"bytes=-3", {}, 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", {}, 206, "bytes 5-9/10", "56789"},
      {"bytes=7-", {}, 206, "bytes 7-9/10", "789"},
      {"bytes= 2 - 3 ,", {}, 206, "bytes 2-3/10", "23"},
      {"bytes=-20", {}, 206, "bytes 0-9/10", "0123456789"},
      {"bytes=20-,3-4", {}, 206, "bytes 3-4/10", "34"},
      {"bytes=20-", {}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", {}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-10,-0", {}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"items=0-1", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=5", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=5-3", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=+1-2", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=--1", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=1-2,x", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=99999999999999999999-", {}, 416, "<absent>", "invalid range\n"},
      {"bytes=0-5,3-8", {}, 200, "<absent>", "0123456789"}, // 12 bytes asked of 10
      {"bytes=", {}, 200, "<absent>", "0123456789"},
      {"bytes=1-2", {{"If-Range", "\"tag\""}}, 200, "<absent>", "0123456789"},
      {"bytes=1-2", {{"If-Range", "junk"}}, 200, "<absent>", "0123456789"},
      {"bytes=1-2", {{"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "<absent>", "0123456789"},
      {"bytes=1-2", {{"If-Range", kMtimeText}}, 206, "bytes 1-2/10", "12"},
  };
  for (const Case& c : cases) {
    // The Range header goes first, then the case's extra headers in order.
    Ask ask{"GET", "/ten.txt", {{"Range", c.range}}};
    for (const auto& m : c.more)
      ask.headers.push_back(m);
    FakeWriter w = serve(ask);
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.get("Last-Modified"), kMtimeText) << c.range;
    // A 416 body is an error text, so its length and type are not compared with the file's.
    if (c.status != 416) {
      EXPECT_EQ(w.get("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
  }
  // Ranges apply to every method, and HEAD announces the range's length.
  FakeWriter post = serve({"POST", "/ten.txt", {{"Range", "bytes=1-2"}, {"If-Range", "\"t\""}}});
  // For POST the If-Range tag does not cancel the range, unlike the GET cases above.
  EXPECT_EQ(post.status, 206);
  FakeWriter head = serve({"HEAD", "/ten.txt", {{"Range", "bytes=1-2"}}});
  // 2 is the length of the range 1-2, not of the file.
  EXPECT_EQ(head.get("Content-Length"), "2");
  EXPECT_EQ(head.sent, 0u);
}

// Any Range on an empty file is ignored: the answer is a 200 with zero bytes.
TEST_F(StaticTest, EmptyFileWithRangeIsSentWhole) {
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=3-4"}) {
    FakeWriter w = serve({"GET", "/empty.txt", {{"Range", range}}});
    EXPECT_EQ(w.status, 200) << range;
    EXPECT_EQ(w.get("Content-Length"), "0") << range;
    EXPECT_EQ(w.body, "") << range;
  }
}

// Three ranges, overlapping ones included, come as three parts in the order asked. The boundary is
// 60 lowercase hex characters. Parts are separated by CRLF, and the last boundary ends with "--"
// and CRLF.
TEST_F(StaticTest, SeveralRangesGoAsMultipartInTheOrderAsked) {
  FakeWriter w = serve({"GET", "/ten.txt", {{"Range", "bytes=8-9,0-1,1-2"}}});
  ASSERT_EQ(w.status, 206);
  const std::string type = w.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string b = type.substr(prefix.size());
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string part = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 8-9/10" + part + "89" +         //
                        "\r\n--" + b + "\r\nContent-Range: bytes 0-1/10" + part + "01" + //
                        "\r\n--" + b + "\r\nContent-Range: bytes 1-2/10" + part + "12" + //
                        "\r\n--" + b + "--\r\n");
  EXPECT_EQ(w.get("Content-Length"), std::to_string(w.body.size()));
  // One sendFile call per part, so 3 here.
  EXPECT_EQ(w.sendFileCalls, 3); // bytes come from the file, not from memory

  FakeWriter other = serve({"GET", "/ten.txt", {{"Range", "bytes=0-1,4-5"}}});
  EXPECT_NE(other.get("Content-Type"), type) << "each answer draws its own boundary";
  FakeWriter head = serve({"HEAD", "/ten.txt", {{"Range", "bytes=0-1,4-5"}}});
  // The length HEAD announces equals the body GET sends for the same ranges, since every boundary
  // has the same 60 characters.
  EXPECT_EQ(head.get("Content-Length"), std::to_string(other.body.size()));
}

} // namespace
} // namespace statictest
