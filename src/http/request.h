// The request reader: turns the bytes a peer sent into one Request head at a time, and skips
// request bodies. Pure parsing over byte views; it may call only the standard library, so the
// server, the tests and the fuzzer drive it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// Request line plus header fields (with their final empty line) may take at most this many
// bytes, counted from the first byte after the previous request.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// How the request's body is delimited on the wire.
struct BodyFraming {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  uint64_t length = 0; // for Kind::length
};

// A request head and what the connection must know about it besides the Request itself.
struct ParsedRequest {
  Request request;
  BodyFraming body;
  // The peer asked for the connection to end after the answer (HTTP/1.1 "Connection: close",
  // or HTTP/1.0 without "keep-alive").
  bool peerWantsClose = false;
  // HTTP/1.0 with "Connection: keep-alive": the answer must confirm it.
  bool keepAliveAsked = false;
  // The framing is unsound for a persistent connection (Transfer-Encoding together with
  // Content-Length, or Transfer-Encoding in HTTP/1.0): answer, then close.
  bool closeAfter = false;
  // "Expect: 100-continue": the peer may hold its body back until told to send it.
  bool expectsContinue = false;
};

// A request that cannot be served: the answer it gets before the connection is closed.
struct RequestError {
  int status = 400;
  std::string_view detail; // "" for none
};

// The exact bytes of the answer to a malformed request:
// "HTTP/1.1 400 Bad Request: DETAIL\r\nContent-Type: text/plain; charset=utf-8\r\n
// Connection: close\r\n\r\n400 Bad Request: DETAIL" (501 has the body
// "Unsupported transfer encoding").
std::string errorAnswer(const RequestError& error);

// Finds and reads one request head at the front of a growing byte sequence. Feed it the bytes
// received since the previous request ended, each time more arrive; it remembers how far it
// has looked, so the total work is linear in the head's size.
class RequestReader {
public:
  enum class Status { complete, incomplete, malformed };

  // complete: out holds the request and headBytes is the count of bytes the head took
  //   (blank lines before the request line included); the reader is ready for the next
  //   request, which starts at bytes[headBytes]. The request's header fields are views into
  //   bytes (see parseHead).
  // incomplete: no whole head yet and nothing wrong so far (every prefix of a valid request,
  //   including the empty one, is incomplete); call again with bytes extended.
  // malformed: error says the answer; the connection must be closed after it. Calling again
  //   afterwards is not meaningful.
  // bytes must begin with the same bytes as at the previous call (it may only grow).
  Status read(std::string_view bytes, ParsedRequest& out, size_t& headBytes, RequestError& error);

private:
  size_t start_ = 0;         // where the request line begins, after blank lines
  size_t scanned_ = 0;       // bytes already searched for the end of the head
  bool started_ = false;     // the request line's first byte has been seen
  bool lineChecked_ = false; // the request line has been found and is well formed
};

// Reads one whole head (request line, header lines, the empty line), as RequestReader does
// once it has found the end. head must end with "\n\n" or "\n\r\n" and hold no blank line
// before the request line. Returns nullopt on success (out filled) or the answer's error.
// out's header fields are views into head, not copies: head's bytes must stay unchanged while
// out.request is used (a copy of the Request owns its texts).
std::optional<RequestError> parseHead(std::string_view head, ParsedRequest& out);

// Percent-decodes text ("%2F" → "/"); nullopt when a "%" is not followed by two hexadecimal
// digits. Every decoded byte is kept, NUL included.
std::optional<std::string> percentDecode(std::string_view text);

// Skips a chunked body (RFC 9112, section 7.1): chunk sizes with optional extensions, data,
// and the trailer section, each line ended by CRLF or LF.
class ChunkedSkipper {
public:
  enum class Status { more, done, malformed };

  // Consumes bytes from the front of in and sets used to how many it took. more: every byte
  // was used and the body is not over; done: the body ended at in[used] (the rest belongs to
  // the next request); malformed: the framing is broken (a chunk-size line or trailer line
  // longer than 4096 bytes counts as broken). Empty in gives more, used 0.
  Status feed(std::string_view in, size_t& used);

private:
  enum class State {
    size,
    sizeExt,
    sizeLf,
    data,
    dataCr,
    dataLf,
    trailerStart,
    trailer,
    trailerLf,
    done
  };
  // What one byte did: taken (used), kept (the state changed and the byte is looked at
  // again), malformed, ended (the byte ended the body) or over (the body had already ended;
  // the byte is the next request's).
  enum class Step { taken, kept, malformed, ended, over };
  static constexpr size_t kMaxLine = 4096;

  Step step(char c);
  Step sizeByte(char c);
  Step extensionByte(char c);
  void sizeLineEnded();
  size_t skipData(size_t available);
  Step dataEndByte(char c);
  Step trailerByte(char c);

  State state_ = State::size;
  uint64_t remaining_ = 0;
  size_t digits_ = 0;
  size_t lineBytes_ = 0;
};

} // namespace http
