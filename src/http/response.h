// The answer to one request on a connection: a ResponseWriter that frames the answer
// (Content-Length, chunked, or close-delimited) and hands its bytes, file regions and multipart
// plans, in order, to an Output: the socket itself (BlockingOutput, writes and waits) or a
// queue that an event loop drains without blocking (OutputQueue, output.h). It may call only
// POSIX and the Output it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/handler.h"
#include "http/output.h"
#include "http/request.h"
#include "http/reserve.h"

namespace http {

// Body bytes held back before the header goes out: an answer whose body fits here when the
// handler returns gets "Content-Length" and leaves with its header in one system call.
inline constexpr size_t kResponseBufferBytes = 4096;

class SocketResponse final : public ResponseWriter {
public:
  // out: where the answer's bytes go (not owned). req: the request being answered.
  // mustClose: the connection ends after this answer whatever the handler does.
  // surrender: hands the connection over (its socket and every byte read beyond the request's
  // head); called at most once, by takeOver(), and only before anything was given to out.
  // reserve: where openFile() borrows a descriptor when the table is full (not owned; none:
  // plain open(2)).
  SocketResponse(Output& out, const ParsedRequest& req, bool mustClose,
                 std::function<Connection()> surrender, DescriptorReserve* reserve = nullptr);

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool sendFile(int fd, off_t offset, size_t count) override;
  bool sendMultipart(int fd, const MultipartPlan& plan) override;
  std::optional<Connection> takeOver() override;

  // Completes the answer once the handler has returned: sends the header if it has not gone
  // (200 when the handler set no status) with whatever body is held back, and ends a chunked
  // body. Returns true when the connection can carry another request: nothing failed, the
  // answer was framed by its length or chunks, and neither side asked to close.
  // Not to be called after takeOver().
  bool finish();

  bool takenOver() const { return takenOver_; }
  // A write to the peer failed (or the body the handler promised could not be framed): the
  // connection must be closed at once.
  bool failed() const { return failed_; }

protected:
  int openDescriptor(const char* path, int flags) override;

private:
  enum class Framing { none, length, chunked, close };

  // Gives out fd when the answer opened it and out can keep it, so that it needs no duplicate.
  void handOn(int fd);

  // Fixes the framing and builds the header bytes. complete: the handler has returned, so
  // the held-back body is the whole body.
  void prepareHeader(bool complete);
  // Sends [header] [pending framing] [pending body + extra as one chunk when chunked],
  // optionally followed by the last chunk. flags adds MSG_MORE when a sendfile follows.
  bool flush(std::string_view extra, bool lastChunk, int flags);
  bool sendParts(const std::string_view* parts, size_t count, int flags);
  // Sends the header and whatever is held back ahead of a body that does not come from
  // memory, marked as more to come.
  bool flushBeforeFile(uint64_t count);
  bool bodyAllowed() const;
  // Cuts a body write to what the handler's "Content-Length" still allows.
  uint64_t admit(uint64_t count);
  // What every body write does first: the default header if none was written, then the
  // verdict for a write that must not go on (false: taken over or failed; true: this answer
  // has no body). std::nullopt: go on with the bytes.
  std::optional<bool> startBody();

  Output& out_;
  bool head_;
  bool http11_;
  bool closing_;
  std::function<Connection()> surrender_;
  DescriptorReserve* reserve_;

  Headers header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool sentHeader_ = false;
  bool failed_ = false;
  bool takenOver_ = false;
  bool overflowed_ = false;
  Framing framing_ = Framing::none;
  bool declared_ = false; // the handler set a usable "Content-Length"
  uint64_t declaredLength_ = 0;
  uint64_t bodyBytes_ = 0;  // body bytes the handler gave (for HEAD: counted, never sent)
  std::string headerBytes_; // built by prepareHeader, cleared once sent
  std::string pending_;     // body bytes not yet sent
  std::string framingTail_; // the CR LF that closes a chunk sent with sendfile
};

} // namespace http
