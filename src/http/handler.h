// What a request handler sees of the HTTP layer: the request, a response to answer through,
// and the take-over of the connection. The HTTP server (server.h) owns connections and
// calls handlers on the connection's own thread; it knows nothing of Ion or WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "http/body.h"

namespace loop {
class Loop;
}

namespace http {

// A field's texts. They live in the Headers that holds the field (add, set) or, for a field
// added with addView, in bytes the list's owner keeps alive.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Header fields in the order they were added, every occurrence kept; names are compared
// without regard to ASCII case. Copies own every text, the viewed ones included.
class Headers {
public:
  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  // A moved list keeps its texts where they are, so the views stay good.
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;
  ~Headers() = default;

  // Copies both texts into the list's own storage.
  void add(std::string_view name, std::string_view value);
  // Keeps the views themselves: the bytes must stay unchanged for as long as the list (or
  // anything read from it) is used. The request reader's way, over the connection's buffer,
  // so that a request's fields cost no copy.
  void addView(std::string_view name, std::string_view value);
  // Replaces every occurrence of name with one field (texts copied).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first occurrence's value, or nullptr; good until the list next changes.
  const std::string_view* get(std::string_view name) const;
  // Every occurrence's value, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

private:
  // The bit of present_ that stands for name: its length and first letter (case folded).
  static uint64_t bitOf(std::string_view name);
  // False when no field named name can be in the list, which spares a scan.
  bool mayHave(std::string_view name) const { return (present_ & bitOf(name)) != 0; }
  // A copy of text in storage that never moves while the list lives.
  std::string_view keep(std::string_view text);
  void append(std::string_view name, std::string_view value);

  std::vector<HeaderField> fields_;
  // A bit for each name in the list (bitOf); a bit may stay set after its names are gone.
  // Most look-ups ask for a field that is absent, and each would otherwise compare every name.
  uint64_t present_ = 0;
  // The copied texts, in blocks that are never moved or shrunk: block_ is being filled, full_
  // holds the earlier ones (an answer's few fields seldom need a second).
  std::unique_ptr<char[]> block_;
  std::vector<std::unique_ptr<char[]>> full_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
};

struct Request {
  std::string method;  // as sent, case kept
  std::string target;  // the request target as sent
  std::string rawPath; // the target's path, still percent-encoded
  std::string path;    // rawPath percent-decoded
  std::string query;   // after the first "?", without it, still encoded; empty when none
  int versionMajor = 1;
  int versionMinor = 1;
  // From the server, the fields are views into the connection's buffer, good while the
  // handler runs; a copy of the Request owns its texts.
  Headers headers;
  std::string host; // the "Host" field as sent (port included), empty when absent
};

// A connection taken over from the HTTP layer: the socket, now owned by the taker, and every
// byte already read from it beyond the end of the request. loop: the event loop whose thread
// served the connection and runs the handler (the taker may keep the connection there), or
// nullptr when the connection had a thread of its own.
struct Connection {
  int fd = -1;
  std::string buffered;
  loop::Loop* loop = nullptr;
};

class ResponseWriter {
public:
  // Closes the files opened with openFile() that the answer did not take along.
  virtual ~ResponseWriter();

  // Fields to send with the answer; changes after writeHeader() have no effect.
  virtual Headers& header() = 0;

  // Sends the status line and the header fields. The layer adds "Date", and "Content-Length"
  // when the whole body is known (set by the handler, or the body the handler wrote before
  // returning fits the layer's buffer); otherwise the body goes chunked (HTTP/1.1) or is ended
  // by closing the connection (HTTP/1.0). Calling it again does nothing. write() and sendFile()
  // call it with 200 when the handler has not.
  virtual void writeHeader(int status) = 0;

  // Body bytes. For HEAD requests they are counted and dropped. Returns false once writing to
  // the peer has failed (the layer then closes the connection after the handler returns).
  virtual bool write(std::string_view bytes) = 0;

  // Body bytes taken from fd at offset, count bytes, with sendfile(2) (nothing is held in
  // memory). Same results as write().
  virtual bool sendFile(int fd, off_t offset, size_t count) = 0;

  // A multipart/byteranges body whose ranges come from fd, as plan says (body.h). Same results
  // as write(). fd must stay open until the handler returns. This default sends it part by part
  // through write() and sendFile(); the server's answers instead keep the plan and form each
  // part head only when the part goes out.
  virtual bool sendMultipart(int fd, const MultipartPlan& plan);

  // Takes the connection over: from now on the layer neither reads, writes nor closes it and
  // serves no further request on it. Returns nullopt when the answer has already started.
  virtual std::optional<Connection> takeOver() = 0;

  // Opens path with open(2) and flags for this answer. The descriptor belongs to the answer:
  // the layer closes it once the answer no longer needs it (a body sent from it may outlive
  // the handler), so the handler must not close it. -1 with errno set on failure. A server
  // that holds descriptors in reserve lends one when the table is full, so that a request on
  // a connection it accepted can still open its file.
  int openFile(const std::string& path, int flags);
  // Takes fd, opened with openFile(), back from the answer: the caller closes it from now on.
  // False (and nothing changes) when fd is not the answer's.
  bool releaseFile(int fd);

protected:
  // The open behind openFile(); this default calls open(2).
  virtual int openDescriptor(const char* path, int flags);
  // True when fd came from openFile() and is still the answer's to close.
  bool ownsFile(int fd) const;
  // Takes fd off the answer's list: whoever took it closes it now.
  void disownFile(int fd);

private:
  // The descriptors the answer owns: the first few in place (an answer opens one or two, and
  // a list on the heap would cost an allocation per answer), any further ones in more_. -1
  // marks a free place.
  static constexpr size_t kInPlace = 2;
  int inPlace_[kInPlace] = {-1, -1};
  std::vector<int> more_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain error answer: status; "Content-Type: text/plain; charset=utf-8";
// "X-Content-Type-Options: nosniff"; body text and a line feed. Fields already set on w
// (for example "Last-Modified") go out with it.
void plainError(ResponseWriter& w, int status, std::string_view text);

} // namespace http
