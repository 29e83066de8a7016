// The static file handler behind the real HTTP server on a loopback socket: what a browser
// sees on the wire, including the layer's own path check in front of the handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "http/server.h"
#include "static/static.h"
#include "tree.h"

namespace statictest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Reply {
  std::string head; // status line and fields, up to the empty line
  std::string body;
  int status = 0;
  std::string field(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos)
      return "<absent>";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

class Client {
public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Every read is bounded: a handler that hangs fails the test instead of stalling it.
    struct timeval tv = {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends one request and reads its answer; the body length comes from Content-Length (none
  // for HEAD, 304 and when absent). status stays 0 when the answer does not arrive whole.
  Reply ask(const std::string& method, const std::string& target, const std::string& fields = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
    Reply r;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t length = 0;
    std::string cl = r.field("Content-Length");
    if (cl != "<absent>" && method != "HEAD")
      length = std::stoul(cl);
    while (buf_.size() < length)
      if (!fill())
        return r;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0)
      return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

class StaticServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    tree = new Tree();
    writeFile(tree->root + "/big.bin", std::string(3 << 20, 'z') + "END");
    base::Result<http::Listener> l = http::listen("0");
    ASSERT_TRUE(l.ok()) << l.error().text;
    port = l->port();
    std::string root = tree->root;
    http::Router router;
    router.root = [root](http::ResponseWriter& w, const http::Request& r) {
      staticfiles::serveStatic(w, r, root);
    };
    // The server never returns; its thread ends with the test process.
    std::thread([l = std::move(l.value()), router]() mutable {
      http::serve(std::move(l), [router](http::ResponseWriter& w, const http::Request& r) {
        router.serve(w, r);
      });
    }).detach();
  }
  static Tree* tree;
  static int port;
};
Tree* StaticServerTest::tree = nullptr;
int StaticServerTest::port = 0;

TEST_F(StaticServerTest, RootAnswerOnTheWire) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  Reply r = c.ask("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.field("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.field("Content-Length"), "39");
  EXPECT_NE(r.field("Last-Modified"), "<absent>");
  EXPECT_NE(r.field("Date"), "<absent>");
  EXPECT_EQ(r.body, "<!doctype html><title>ionrelay</title>\n");
}

// HEAD announces the file's length yet sends nothing, so the next answer on the same
// connection must start right after the header.
TEST_F(StaticServerTest, HeadThenGetOnOneConnection) {
  Client c(port);
  Reply head = c.ask("HEAD", "/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("Content-Length"), std::to_string((3 << 20) + 3));
  Reply get = c.ask("GET", "/ten.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(get.status, 206);
  EXPECT_EQ(get.body, "234");
  Reply big = c.ask("GET", "/big.bin");
  ASSERT_EQ(big.body.size(), (3u << 20) + 3);
  EXPECT_EQ(big.body.substr(big.body.size() - 4), "zEND");
  Reply fifo = c.ask("GET", "/fifo");
  EXPECT_EQ(fifo.status, 404);
}

TEST_F(StaticServerTest, MultipartLengthMatchesTheBytesSent) {
  Client c(port);
  Reply r = c.ask("GET", "/big.bin", "Range: bytes=0-9,-3,1000-1999\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_THAT(r.field("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(r.body, HasSubstr("Content-Range: bytes 3145728-3145730/3145731\r\n"));
  EXPECT_EQ(r.body.substr(r.body.size() - 4), "--\r\n");
  // The connection is still in step: the length sent was the length promised.
  EXPECT_EQ(c.ask("GET", "/ten.txt").body, "0123456789");
}

TEST_F(StaticServerTest, NoEncodingReachesOutsideTheRoot) {
  const char* targets[] = {
      "/../secret.txt",         "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt",
      "/..%2fsecret.txt",       "/..%5csecret.txt",   "/..\\secret.txt",
      "/%252e%252e/secret.txt", "/%2e%2e/%2e%2e/x",   "/sub/%2e%2e/%2e%2e/x",
      "/%2E%2E%2F%2E%2E%2Fx",   "/%00/../secret.txt", "/.%2e/.%2e/secret.txt",
      "/%2e%2e%5c%2e%2e%5cx",   "/x/../../x",         "/%C0%AE%C0%AE/secret.txt",
  };
  for (const char* t : targets) {
    Client c(port);
    Reply r = c.ask("GET", t);
    EXPECT_NE(r.status, 0) << t;
    EXPECT_THAT(r.body, Not(HasSubstr(kOutsideSecret))) << t;
    if (r.status == 301 && r.field("Location")[0] == '/') { // the layer's path check
      Reply again = c.ask("GET", r.field("Location"));
      EXPECT_THAT(again.body, Not(HasSubstr(kOutsideSecret))) << t;
    }
  }
}

} // namespace
} // namespace statictest
