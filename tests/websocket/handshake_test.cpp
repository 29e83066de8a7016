// The opening handshake: the token, origin and key rules as tables, the order of the six
// checks, and the whole upgrade over a real socket (refusal, the exact 101 answer, data sent
// before the answer, a failed answer write).
#include "websocket/handshake.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "websocket/fake_response.h"
#include "websocket/raw_peer.h"

namespace {

using namespace websocket;

// RFC 6455's sample handshake, made same-origin.
http::Request sampleRequest() {
  // Each handshake test copies this request and edits only a header or two, so a changed outcome
  // can come only from that edit. With this Host and Origin, every check passes unless a case
  // changes something.
  http::Request r;
  r.method = "GET";
  r.target = r.rawPath = r.path = "/file";
  r.host = "server.example.com";
  r.headers.add("Host", r.host);
  r.headers.add("Upgrade", "websocket");
  r.headers.add("Connection", "Upgrade");
  r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.add("Origin", "http://server.example.com");
  r.headers.add("Sec-WebSocket-Version", "13");
  return r;
}

// hasToken gets every occurrence of a header separately. Per this table, the word must be a whole
// comma-separated element, matched without regard to case and trimmed of spaces and tabs. A
// trailing comma is allowed, but an empty element at the start or in the middle, a parameter,
// quotes, an inner space or a non-ASCII byte makes that occurrence fail.
TEST(Handshake, TokenRule) {
  struct Case {
    std::vector<std::string_view> occurrences;
    std::string_view word;
    bool found;
  } cases[] = {
      {{"Upgrade"}, "upgrade", true},
      {{"keep-alive, Upgrade"}, "upgrade", true},
      {{" \tUPGRADE\t "}, "upgrade", true},
      {{"keep-alive", "upgrade"}, "upgrade", true},
      {{"Upgrade,"}, "upgrade", true},
      {{"WebSocket"}, "websocket", true},
      {{"8, 13"}, "13", true},
      {{}, "upgrade", false},
      {{""}, "upgrade", false},
      {{"8"}, "13", false},
      {{"Upgrad"}, "upgrade", false},
      {{"Upgrades"}, "upgrade", false},
      // A malformed element ends its occurrence, but not the next one.
      {{"Upgrade;x=1"}, "upgrade", false},
      {{"keep-alive, Upgrade ;x"}, "upgrade", false},
      {{"Upgrade;x=1", "Upgrade"}, "upgrade", true},
      {{"\"Upgrade\""}, "upgrade", false},
      {{"keep-alive,, Upgrade"}, "upgrade", false},
      {{", Upgrade"}, "upgrade", false},
      {{"keep alive, Upgrade"}, "upgrade", false},
      {{"Upgrade\xC3\xA9"}, "upgrade", false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets around each occurrence make the failure message show how the values were split,
    // e.g. [keep-alive][upgrade] against [keep-alive, upgrade].
    for (auto o : c.occurrences)
      shown.append("[").append(o).append("]"); // not "[" + std::string: GCC 12 -Wrestrict
    EXPECT_EQ(hasToken(c.occurrences, c.word), c.found) << shown << " looking for " << c.word;
  }
}

// sameOrigin passes when Origin is absent. Otherwise the origin's host and port must equal the
// Host value, with case ignored. Per the table, the scheme, user info, path, query and fragment do
// not matter, and an empty Host, the word null or an unparsable origin fails.
TEST(Handshake, SameOriginRule) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool passes;
  } cases[] = {
      {std::nullopt, "example.com:8000", true},
      {"http://example.com:8000", "example.com:8000", true},
      {"http://Example.COM:8000", "example.com:8000", true},
      {"https://example.com:8000", "example.com:8000", true},
      {"http://user:pw@example.com:8000", "example.com:8000", true},
      {"http://example.com:8000/page?q#f", "example.com:8000", true},
      {"http://[::1]:8000", "[::1]:8000", true},
      {"http://example.com", "example.com", true},
      {"http://example.com:8000", "example.com:8001", false},
      {"http://other.com:8000", "example.com:8000", false},
      // No default ports are filled in, on either side.
      {"http://example.com", "example.com:80", false},
      {"http://example.com:80", "example.com", false},
      {"null", "example.com", false},
      {"http://example.com:8000", "", false},
      // Unreadable as URLs.
      {"http://[::1:8000", "[::1:8000", false},
      {"http://example.com:80a", "example.com:80a", false},
      {"http://exa mple.com", "exa mple.com", false},
      {"://example.com", "example.com", false},
      {"1http://example.com", "example.com", false},
      {"http://example.com\n", "example.com", false},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.host = c.host;
    if (c.origin)
      r.headers.add("Origin", *c.origin);
    EXPECT_EQ(sameOrigin(r), c.passes) << (c.origin ? *c.origin : "(none)") << " vs " << c.host;
  }
  // Only the first Origin counts.
  http::Request twice;
  // The foreign Origin comes first, so a pass here would mean a later, matching copy had been
  // looked at.
  twice.host = "example.com";
  twice.headers.add("Origin", "http://other.com");
  twice.headers.add("Origin", "http://example.com");
  EXPECT_FALSE(sameOrigin(twice));
}

// Valid keys are exactly 24 characters of the standard base64 alphabet, ending in == and decoding
// to 16 bytes. Surrounding whitespace, a CRLF, missing padding or a character after = all fail.
TEST(Handshake, KeyMustBeBase64Of16Bytes) {
  struct Case {
    std::string_view key;
    bool valid;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"", false},
      {"AAAAAAAAAAAAAAAAAAAA", false},     // 15 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAA=", false}, // 17 bytes
      {"dGhlIHNhbXBsZSBub25jZQ", false},   // padding missing
      {"dGhlIHNhbXBs*SBub25jZQ==", false},
      {"dGhlIHNhbXBsZSBub25jZ_==", false}, // URL-safe alphabet
      {" dGhlIHNhbXBsZSBub25jZQ==", false},
      {"dGhlIHNhbXBsZSBub25jZQ==\r\n", false},
      {"dGhlIHNhbXBsZSBub25jZQ=A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validKey(c.key), c.valid) << c.key;
}

// The size check gives 34 + 20 + 21 + 52 + 2 = 129 bytes for the four lines and the blank line.
// The success test below reads exactly this many bytes off the socket.
TEST(Handshake, AcceptValueAndAnswerOfTheRfcSample) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string answer = switchingAnswer("dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                    "\r\n");
  EXPECT_EQ(answer.size(), 129u);
}

// The cases that break two things fix the order of the six checks. They run Connection token,
// Upgrade token, method, version, origin, then key. Status 0 with empty text means the request was
// accepted.
TEST(Handshake, ChecksRunInOrderAndStopAtTheFirstFailure) {
  using Edit = void (*)(http::Request&);
  struct Case {
    const char* what;
    Edit edit;
    int status;
    std::string_view text;
  } cases[] = {
      {"sample", [](http::Request&) {}, 0, ""},
      {"Connection twice",
       [](http::Request& r) {
         // set replaces the sample's Connection value and add appends a second occurrence. The
         // token is found in the second occurrence.
         r.headers.set("Connection", "keep-alive");
         r.headers.add("Connection", "upgrade");
       },
       0, ""},
      {"Upgrade in other case", [](http::Request& r) { r.headers.set("Upgrade", "WebSocket"); }, 0,
       ""},
      {"no Origin", [](http::Request& r) { r.headers.remove("Origin"); }, 0, ""},
      {"first key counts", [](http::Request& r) { r.headers.add("Sec-WebSocket-Key", "x"); }, 0,
       ""},
      {"plain navigation",
       [](http::Request& r) {
         // With both headers gone, the answer names the Connection token, so that check comes
         // before the Upgrade one.
         r.headers.remove("Connection");
         r.headers.remove("Upgrade");
       },
       400, kNoUpgradeToken},
      {"Connection with parameter",
       [](http::Request& r) { r.headers.set("Connection", "Upgrade;x=1"); }, 400, kNoUpgradeToken},
      {"no Upgrade", [](http::Request& r) { r.headers.remove("Upgrade"); }, 400, kNoWebsocketToken},
      {"POST without Upgrade",
       [](http::Request& r) {
         // The answer names the websocket token rather than the method, so the Upgrade check runs
         // before the method check.
         r.method = "POST";
         r.headers.remove("Upgrade");
       },
       400, kNoWebsocketToken},
      {"POST", [](http::Request& r) { r.method = "POST"; }, 405, kMethodNotGet},
      {"lower-case get", [](http::Request& r) { r.method = "get"; }, 405, kMethodNotGet},
      {"no version", [](http::Request& r) { r.headers.remove("Sec-WebSocket-Version"); }, 400,
       kBadVersion},
      {"version 8", [](http::Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); }, 400,
       kBadVersion},
      {"version 8 and foreign origin",
       [](http::Request& r) {
         // The version fault wins over the foreign origin, so version is checked first.
         r.headers.set("Sec-WebSocket-Version", "8");
         r.headers.set("Origin", "http://evil.example");
       },
       400, kBadVersion},
      {"foreign origin", [](http::Request& r) { r.headers.set("Origin", "http://evil.example"); },
       403, kOriginNotAllowed},
      {"foreign origin and bad key",
       [](http::Request& r) {
         // The bad key is never reached, because origin is checked before the key.
         r.headers.set("Origin", "http://evil.example");
         r.headers.set("Sec-WebSocket-Key", "x");
       },
       403, kOriginNotAllowed},
      {"no key", [](http::Request& r) { r.headers.remove("Sec-WebSocket-Key"); }, 400, kBadKey},
      {"15-byte key",
       [](http::Request& r) { r.headers.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"); }, 400,
       kBadKey},
      {"bad first key",
       [](http::Request& r) {
         // Only the first key is validated, so the valid copy after it does not rescue the
         // request.
         r.headers.set("Sec-WebSocket-Key", "x");
         r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
       },
       400, kBadKey},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's edits out of the next.
    http::Request r = sampleRequest();
    c.edit(r);
    CheckResult got = checkRequest(Upgrader{}, r);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.text, c.text) << c.what;
  }
}

TEST(Upgrade, RefusalAnswersWithThePlainErrorAndKeepsTheConnection) {
  struct Case {
    const char* method;
    bool foreignOrigin;
    int status;
    std::string_view body;
  } cases[] = {
      {"PUT", false, 405, "Method Not Allowed\n"},
      {"GET", true, 403, "Forbidden\n"},
  };
  for (const Case& c : cases) {
    http::Request r = sampleRequest();
    // PUT fails the method check with 405. The other case differs from the sample only in its
    // origin and gets 403.
    r.method = c.method;
    if (c.foreignOrigin)
      r.headers.set("Origin", "http://server.example.com:8080");
    // A refusal must not take over the connection, so the socket is never used. The tookOver check
    // below would catch a takeover anyway.
    wstest::FakeResponse w(-1);
    auto conn = upgrade(Upgrader{}, w, r);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    ASSERT_NE(w.headers.get("Sec-Websocket-Version"), nullptr);
    EXPECT_EQ(*w.headers.get("Sec-Websocket-Version"), "13");
    ASSERT_NE(w.headers.get("Content-Type"), nullptr);
    EXPECT_EQ(*w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(w.headers.get("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*w.headers.get("X-Content-Type-Options"), "nosniff");
    // The error went out through the ordinary HTTP answer, and the connection stays with the HTTP
    // server.
    EXPECT_FALSE(w.tookOver);
  }
}

TEST(Upgrade, SuccessWritesExactly129BytesAndTheConnectionCarriesFrames) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // takeOver hands the upgrade sv[0], and the test reads what the server sent from sv[1].
  wstest::FakeResponse w(sv[0]);
  auto conn = upgrade(Upgrader{}, w, sampleRequest());
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  // FakeResponse refuses takeOver once a status is set. So the 101 answer has to be written
  // straight to the socket, and status stays 0.
  EXPECT_EQ(w.status, 0); // nothing went through the HTTP answer path
  // Reading exactly 129 bytes leaves the following frame bytes in the socket for readToEnd.
  EXPECT_EQ(wstest::readBytes(sv[1], 129), switchingAnswer("dGhlIHNhbXBsZSBub25jZQ=="));
  ASSERT_TRUE(conn->openMessage().ok());
  ASSERT_TRUE(conn->append("{}").ok());
  ASSERT_TRUE(conn->finishMessage().ok());
  // Closing the server side gives readToEnd its end of stream instead of a timeout.
  conn->closeSocket();
  // 0x81 is FIN plus opcode 1 (text), and 0x02 is an unmasked payload length of 2, followed by the
  // two payload bytes.
  EXPECT_EQ(wstest::readToEnd(sv[1]), std::string("\x81\x02{}", 4));
  ::close(sv[1]);
}

TEST(Upgrade, DataBeforeTheAnswerClosesTheConnectionSilently) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // These six bytes stand for data the client sent after its request and that arrived with it.
  // They are enough to refuse the upgrade.
  wstest::FakeResponse w(sv[0], std::string("\x81\x80\x00\x00\x00\x00", 6));
  auto conn = upgrade(Upgrader{}, w, sampleRequest());
  // The refusal is reported only through the returned error, with nothing written to the client.
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text, kDataBeforeHandshake);
  EXPECT_EQ(wstest::readToEnd(sv[1]), ""); // no answer, and the socket is closed
  ::close(sv[1]);
}

TEST(Upgrade, FailedAnswerWriteClosesAndReportsTheCause) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  wstest::FakeResponse w(sv[0]);
  auto conn = upgrade(Upgrader{}, w, sampleRequest());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text, "websocket: write: broken pipe");
  // F_GETFD fails on a descriptor that is no longer open, which shows upgrade closed sv[0] itself.
  // That is why the test closes only sv[1].
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1); // closed
}

} // namespace
