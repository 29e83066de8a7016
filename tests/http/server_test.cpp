// The server over real loopback sockets: persistence, pipelining, framing, the malformed and
// oversized requests, take-over, and the listen and accept failures.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

#include "base/log.h"
#include "http/date.h"
#include "http/request.h"
#include "http/response.h"
#include "http_client.h"

namespace http {
namespace {

using httptest::Answer;
using httptest::Client;

// Serves handler on a port the system picks. The accept loop never ends (there is no
// shutdown by design); its thread stays blocked in accept until the test program exits.
int startServer(Handler handler) {
  // Without this, writing to a socket the client already closed would raise SIGPIPE, and its
  // default action would end the whole test program.
  base::ignoreSigpipe();
  // Port "0" lets the kernel choose a free port, so tests never collide on a fixed one.
  base::Result<Listener> l = listen("0");
  // The error text is read only when listening failed, since there is no error to print otherwise.
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text);
  // The port is taken before the listener is moved into the thread.
  int port = l->port();
  // The lambda is mutable so the captured listener and handler can be moved into serve.
  std::thread([l = std::move(l).value(), h = std::move(handler)]() mutable {
    serve(std::move(l), std::move(h));
  }).detach();
  return port;
}

// Answers with the request's method, path and query as the body.
void echo(ResponseWriter& w, const Request& r) {
  w.header().set("Content-Type", "text/plain");
  // The query and its "?" are added only when the query is non-empty, so "/one" yields "GET /one"
  // and "/three?x" yields "GET /three?x".
  w.write(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrderOnAPersistentConnection) {
  int port = startServer(echo);
  Client c(port);
  ASSERT_GE(c.fd(), 0);
  // All three requests arrive in one send. The 5-byte body "hello" must be consumed exactly so
  // that the next request starts at "GET /three".
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                     "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                     "GET /three?x HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* body : {"GET /one", "POST /two", "GET /three?x"}) {
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, body);
    EXPECT_EQ(*a->field("Content-Length"), std::to_string(a->body.size()));
    // An HTTP/1.1 connection that stays open carries no Connection field.
    EXPECT_EQ(a->field("Connection"), nullptr);
  }
  // Still open: an idle persistent connection carries the next request.
  ASSERT_TRUE(c.send("GET /four HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /four");
}

// The head is fixed: status line, then Content-Type, then the other fields by name (X-A before X-B
// though set in reverse), then Content-Length. A CR LF inside a value becomes two spaces.
TEST(ServerTest, AnswerHeadHasAFixedForm) {
  int port = startServer([](ResponseWriter& w, const Request&) {
    w.header().set("X-B", "2");
    w.header().add("X-A", "1\r\nInjected: yes");
    w.header().set("Content-Type", "text/plain");
    w.write("hi");
  });
  Client c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                  "X-A: 1  Injected: yes\r\nX-B: 2\r\nContent-Length: 2\r\n");
  // Date changes per answer, so it is left out of the compared head and only checked to parse.
  ASSERT_NE(a->field("Date"), nullptr);
  EXPECT_TRUE(parseHttpDate(*a->field("Date")));
}

TEST(ServerTest, HeadGetsTheFieldsOfGetAndNoBody) {
  // /counted writes 5 bytes, so the length is computed even though HEAD sends no body. /declared
  // sets a length without writing, and that declared value is kept.
  int port = startServer([](ResponseWriter& w, const Request& r) {
    if (r.path == "/declared")
      w.header().set("Content-Length", "1000");
    else
      w.write("hello");
  });
  Client c(port);
  ASSERT_TRUE(c.send("HEAD /counted HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /declared HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /counted HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Answers to HEAD requests are read with true, since they carry a length but no body.
  std::optional<Answer> a = c.read(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->field("Content-Length"), "5");
  a = c.read(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->field("Content-Length"), "1000");
  // Had a HEAD answer carried body bytes, they would be read here in place of the status line.
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");
}

TEST(ServerTest, RedirectsThroughTheRouterInEachForm) {
  // The router runs inside a real server handler, so the test sees redirects as they appear on the
  // wire.
  int port = startServer([](ResponseWriter& w, const Request& r) {
    Router{echo, echo}.serve(w, r);
  });
  Client c(port);
  ASSERT_TRUE(c.send("GET /a/../b?k=v HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /a/../b?k=v HTTP/1.1\r\nHost: h\r\n\r\n"
                     "POST /a/../b?k=v HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> get = c.read();
  ASSERT_TRUE(get);
  // Content-Length 41 counts the body: 9 for the opening tag text, 6 for "/b?k=v", 2 for the quote
  // and bracket, 17 for the words, 4 for "</a>", 1 for the dot and 2 line feeds.
  EXPECT_EQ(get->headWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /b?k=v\r\nContent-Length: 41\r\n");
  EXPECT_EQ(get->body, "<a href=\"/b?k=v\">Moved Permanently</a>.\n\n");
  std::optional<Answer> head = c.read(true);
  ASSERT_TRUE(head);
  // HEAD gets exactly the GET head, including Content-Length 41, with no body.
  EXPECT_EQ(head->headWithoutDate(), get->headWithoutDate());
  std::optional<Answer> post = c.read();
  ASSERT_TRUE(post);
  // POST gets no Content-Type and an empty body.
  EXPECT_EQ(post->headWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /b?k=v\r\nContent-Length: 0\r\n");
}

// HTTP/1.0 closes after one answer and sends no Connection field unless the request asked for
// keep-alive, which is then echoed. HTTP/1.1 with close echoes close and ends the connection.
TEST(ServerTest, Http10KeepsTheConnectionOnlyWhenAsked) {
  int port = startServer(echo);
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /a");
    EXPECT_EQ(a->field("Connection"), nullptr);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->field("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /b");
  }
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->field("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST(ServerTest, LongBodiesOfUnknownLengthAreChunkedOrEndedByClosing) {
  // The size is more than three response buffers, so the head goes out before the total length is
  // known. The a-to-z pattern makes any misordered or lost byte visible.
  std::string big(3 * kResponseBufferBytes + 17, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  int port = startServer([big](ResponseWriter& w, const Request&) {
    // Slices of 1000 bytes; the final substr is clamped to what remains.
    for (size_t i = 0; i < big.size(); i += 1000)
      w.write(std::string_view(big).substr(i, 1000));
  });
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      std::optional<Answer> a = c.read();
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->chunked);
      EXPECT_EQ(a->field("Content-Length"), nullptr);
      EXPECT_EQ(a->body, big);
    }
  }
  {
    // HTTP/1.0 cannot use chunking, so the body of unknown length is ended by closing. For that
    // reason no keep-alive field is sent even though the request asked for one.
    Client c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->chunked);
    EXPECT_EQ(a->field("Connection"), nullptr);
    EXPECT_EQ(a->body, big);
  }
}

// Holds an open descriptor to an anonymous temporary file.
class TempFile {
public:
  explicit TempFile(std::string_view content) {
    char name[] = "/tmp/http_test_XXXXXX";
    fd_ = mkstemp(name);
    // Unlinking at once removes the name; the descriptor keeps the file alive until the destructor
    // closes it.
    unlink(name);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

private:
  int fd_;
};

TEST(ServerTest, SendFileCarriesFileBytesInEachFraming) {
  // Bytes are i*7 truncated to char, so zero and high bytes appear and the check covers binary
  // content.
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  // Held by shared_ptr so the handler copy in the detached server thread keeps the descriptor
  // open.
  auto file = std::make_shared<TempFile>(content);
  // /length declares 50000 for plain framing, /chunked declares nothing and is chunked, and /mixed
  // wraps the file bytes in writes inside one chunked body. The HEAD answer still reports 50000 as
  // the length.
  int port = startServer([file](ResponseWriter& w, const Request& r) {
    if (r.path == "/length")
      w.header().set("Content-Length", "50000");
    w.write("");
    if (r.path == "/mixed")
      w.write("<<");
    w.sendFile(file->fd(), 1000, 50000);
    if (r.path == "/mixed")
      w.write(">>");
  });
  // The expected body is the 50000 file bytes starting at offset 1000, as passed to sendFile.
  std::string slice = content.substr(1000, 50000);
  Client c(port);
  ASSERT_TRUE(c.send("GET /length HTTP/1.1\r\nHost: h\r\n\r\nGET /chunked HTTP/1.1\r\nHost: "
                     "h\r\n\r\nGET /mixed HTTP/1.1\r\nHost: h\r\n\r\nHEAD /chunked HTTP/1.1\r\n"
                     "Host: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->field("Content-Length"), "50000");
  EXPECT_EQ(a->body, slice);
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->chunked);
  EXPECT_EQ(a->body, slice);
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->chunked);
  EXPECT_EQ(a->body, "<<" + slice + ">>");
  a = c.read(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->field("Content-Length"), "50000");
}

TEST(ServerTest, UnreadRequestBodiesAreSkipped) {
  int port = startServer(echo);
  Client c(port);
  // Bodies the handler never reads are skipped, not parsed. The chunked body holds "GET /", a
  // chunk extension and a trailer. The 19-byte body is exactly "GET /x HTTP/1.1" (15) plus two CR
  // LF (4). So only /a, /b and /c are answered.
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nGET /\r\n3;x=y\r\nnot\r\n0\r\nTrailer: t\r\n\r\n"
                     "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 19\r\n\r\n"
                     "GET /x HTTP/1.1\r\n\r\n"
                     "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* body : {"POST /a", "POST /b", "GET /c"}) {
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, body);
  }
}

TEST(ServerTest, ABodyBeyondTheDiscardBoundEndsTheConnection) {
  int port = startServer(echo);
  {
    Client c(port);
    // A declared length of 2000000 is past the discard bound. The answer carries Connection: close
    // and the server closes instead of reading the rest.
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\nxyz"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->field("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    Client c(port);
    std::string chunk(64 * 1024, 'b');
    std::string req = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    // A chunked body of unknown size is answered first; the server then discards the body as it
    // arrives.
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "POST /a");
    bool closed = false;
    // 20 chunks of 64 KiB pass the 1 MiB bound; the server stops reading and closes.
    for (int i = 0; i < 20 && !closed; ++i)
      closed = !c.send("10000\r\n" + chunk + "\r\n");
    EXPECT_TRUE(closed || c.closedByServer());
  }
}

TEST(ServerTest, OptionsAsteriskAndOtherAsteriskTargets) {
  int port = startServer([](ResponseWriter& w, const Request& r) {
    Router{echo, echo}.serve(w, r);
  });
  Client c(port);
  // The 3-byte body of the OPTIONS request is skipped so the GET * that follows is parsed.
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                     "GET * HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headWithoutDate(),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n");
  EXPECT_TRUE(c.closedByServer());
}

TEST(ServerTest, MalformedAndOversizedRequestsGetTheirAnswerAndTheConnectionCloses) {
  int port = startServer(echo);
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX: y\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // A missing Host gets its reason in both the status line and the body, with no Content-Length,
    // and the connection closes. The second pipelined request is never answered.
    EXPECT_EQ(c.readToEnd(),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: "
              "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing "
              "required Host header");
  }
  {
    Client c(port);
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Each filler field is 10 + 1000 + 2 = 1012 bytes.
    std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    bool sent = c.send(head);
    // Fields are sent until the counted head passes kMaxHeadBytes. Sending stops early if the
    // server has already answered and closed.
    for (size_t n = head.size(); sent && n <= kMaxHeadBytes; n += field.size())
      sent = c.send(field);
    EXPECT_EQ(c.readToEnd(), "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
                             "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
                             "Header Fields Too Large");
  }
}

TEST(ServerTest, AConnectionEndingMidRequestGetsNoAnswer) {
  int port = startServer(echo);
  Client c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  // Ending the write side mid-head makes the server see end of stream with an unfinished request;
  // it closes without writing anything.
  c.shutdownWrite();
  EXPECT_EQ(c.readToEnd(), "");
}

TEST(ServerTest, TakeOverHandsTheSocketAndTheBytesReadAhead) {
  int port = startServer([](ResponseWriter& w, const Request& r) {
    if (r.path != "/take") {
      echo(w, r);
      return;
    }
    // Take-over hands out the socket and the bytes already read past this request, here "EXTRA
    // BYTES"; from then on the handler owns and must close the socket.
    std::optional<Connection> conn = w.takeOver();
    if (!conn)
      return;
    // Only one take-over per connection succeeds.
    EXPECT_FALSE(w.takeOver());
    std::string reply = "TAKEN:" + conn->buffered;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this direct send.
    EXPECT_EQ(::send(conn->fd, reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
    ::close(conn->fd);
  });
  Client c(port);
  ASSERT_TRUE(c.send("GET /take HTTP/1.1\r\nHost: h\r\n\r\nEXTRA BYTES"));
  EXPECT_EQ(c.readToEnd(), "TAKEN:EXTRA BYTES");
}

TEST(ServerTest, TakeOverAfterTheAnswerStartedIsRefused) {
  int port = startServer([](ResponseWriter& w, const Request&) {
    w.writeHeader(204);
    // Once a status has been written, take-over is refused.
    EXPECT_FALSE(w.takeOver());
  });
  Client c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  // A 204 head carries neither Content-Length nor Content-Type.
  EXPECT_EQ(a->headWithoutDate(), "HTTP/1.1 204 No Content\r\n");
}

TEST(ServerTest, AShortBodyForAnnouncedLengthEndsTheConnection) {
  int port = startServer([](ResponseWriter& w, const Request&) {
    w.header().set("Content-Length", "10");
    w.write("12345");
    // Only 5 bytes remain of the announced 10, so this write reports failure. The client still
    // receives exactly 10 body bytes, then the server closes, leaving /next unanswered.
    EXPECT_FALSE(w.write("6789012345")); // past the announced length
  });
  Client c(port);
  ASSERT_TRUE(
      c.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<Answer> a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "1234567890");
  EXPECT_TRUE(c.closedByServer());
}

TEST(ServerTest, ServesIpv4AndIpv6OnOneSocket) {
  int port = startServer(echo);
  for (const char* host : {"127.0.0.1", "::1"}) {
    Client c(port, host);
    // Hosts with no IPv6 loopback skip the rest instead of failing.
    if (c.fd() < 0 && std::string_view(host) == "::1")
      GTEST_SKIP() << "no IPv6 loopback on this host";
    ASSERT_GE(c.fd(), 0) << host;
    ASSERT_TRUE(c.send("GET /v HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::optional<Answer> a = c.read();
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->body, "GET /v");
  }
}

TEST(ListenTest, ReportsFailuresInTheirFixedForm) {
  // Holding this listener makes its port busy for the first two cases.
  base::Result<Listener> taken = listen("0");
  ASSERT_TRUE(taken.ok());
  std::string port = std::to_string(taken->port());
  struct Case {
    std::string port;
    std::string text;
  } cases[] = {
      {port, "listen tcp :" + port + ": bind: address already in use"},
      {"+" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"99999999999999999999999", "listen tcp: address 99999999999999999999999: invalid port"},
      {"abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"-1", "listen tcp: lookup tcp/-1: unknown port"},
  };
  for (const Case& c : cases) {
    base::Result<Listener> l = listen(c.port);
    ASSERT_FALSE(l.ok()) << c.port;
    EXPECT_EQ(l.error().text, c.text);
  }
  // An empty port picks any free one, and the printed address ends in ":" followed by that port.
  base::Result<Listener> any = listen("");
  ASSERT_TRUE(any.ok());
  EXPECT_GT(any->port(), 0);
  EXPECT_EQ(any->address().substr(any->address().rfind(':') + 1), std::to_string(any->port()));
}

TEST(AcceptBackoffTest, DoublesFrom5msTo1sAndStartsAgainAfterSuccess) {
  AcceptBackoff b;
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i)
    seen.push_back(formatPause(b.fail()));
  // Each failure doubles the pause, and anything past 1s is capped: 640ms doubled is 1280ms, shown
  // as 1s.
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
  // After a successful accept the pause restarts at 5ms.
  b.reset();
  EXPECT_EQ(formatPause(b.fail()), "5ms");
  // EMFILE and ECONNABORTED are passing errors to retry after a pause; EBADF and EINVAL are not.
  EXPECT_TRUE(isPassingAcceptError(EMFILE));
  EXPECT_TRUE(isPassingAcceptError(ECONNABORTED));
  EXPECT_FALSE(isPassingAcceptError(EBADF));
  EXPECT_FALSE(isPassingAcceptError(EINVAL));
}

// Runs the child program with args, its standard output and error on pipes.
struct Child {
  // -1 marks a process that was never started or has already been reaped.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  explicit Child(std::vector<std::string> args) {
    int o[2], e[2];
    // With O_CLOEXEC the original pipe ends close on exec. The dup2 copies on 1 and 2 do not carry
    // the flag, so only those survive into the child.
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
      return;
    std::string exe = std::string(IONRELAY_BINARY_DIR) + "/bin/http_serve_child";
    std::vector<char*> argv{exe.data()};
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      execv(exe.c_str(), argv.data());
      // _exit after a failed exec skips the parent's exit handlers, and status 127 shows the exec
      // failed.
      _exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Child() {
    if (pid > 0) {
      // The child may be blocked in serve forever, so it is killed and reaped.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ::close(err);
  }

  // Reads fd until text holds `until` (or end of stream, or the bounded wait ends).
  static std::string readUntil(int fd, std::string_view until) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + httptest::kWait;
    while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The 1-second poll lets the deadline be rechecked while no bytes arrive.
      if (::poll(&p, 1, 1000) <= 0)
        continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream or a read error ends the wait.
      if (n <= 0)
        break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  int exitStatus() {
    int status = 0;
    waitpid(pid, &status, 0);
    // Resetting pid keeps the destructor from killing and waiting on an already reaped child.
    pid = -1;
    // A child ended by a signal reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(ListenAndServeTest, APortInUseEndsTheProcessWithTheFatalLine) {
  base::Result<Listener> taken = listen("0");
  ASSERT_TRUE(taken.ok());
  std::string port = std::to_string(taken->port());
  Child child({"routes", port});
  ASSERT_GT(child.pid, 0);
  // The marker is never printed, so reading goes on until the child closes standard error by
  // exiting, or the wait ends.
  std::string err = Child::readUntil(child.err, "\x01never");
  EXPECT_EQ(err, "Server starting on " + port + "\nHTTP server error: listen tcp :" + port +
                     ": bind: address already in use\n");
  // A busy port makes listenAndServeRoutes end the process with status 1 after printing its fatal
  // line.
  EXPECT_EQ(child.exitStatus(), 1);
}

TEST(ListenAndServeTest, PassingAcceptFailuresAreLoggedWithAGrowingPause) {
  Child child({"emfile"});
  ASSERT_GT(child.pid, 0);
  std::string portLine = Child::readUntil(child.out, "\n");
  ASSERT_FALSE(portLine.empty());
  int port = std::stoi(portLine);
  // The connection completes in the kernel even though every accept then fails for lack of
  // descriptors.
  Client c(port);
  ASSERT_GE(c.fd(), 0);
  std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(port) +
                       ": too many open files; retrying in ";
  std::string err = Child::readUntil(child.err, "retrying in 20ms\n");
  // Only the first three lines are compared: three prefixes plus "5ms\n" (4), "10ms\n" (5) and
  // "20ms\n" (5) make 14 more bytes.
  EXPECT_EQ(err.substr(0, prefix.size() * 3 + 14),
            prefix + "5ms\n" + prefix + "10ms\n" + prefix + "20ms\n")
      << err;
}

} // namespace
} // namespace http
