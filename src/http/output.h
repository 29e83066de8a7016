// Where the bytes of a connection's answers go, in order: straight to a blocking socket
// (BlockingOutput), or into a queue of body sources (bytes, file regions, multipart plans) that
// an event loop drains from a non-blocking socket, resuming where the socket stopped taking
// (OutputQueue). Calls only POSIX; the queue belongs to the one thread that serves the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "http/body.h"

namespace http {

class Output {
public:
  virtual ~Output() = default;

  // The parts, in order (empty parts are skipped). more: the body of a file follows at once.
  // False when the bytes cannot be written (the peer has gone).
  virtual bool sendBytes(const std::string_view* parts, size_t count, bool more) = 0;

  // The same for one text the caller gives up: an output that keeps bytes may keep this
  // string itself instead of a copy. This default sends it through sendBytes().
  virtual bool sendOwned(std::string&& bytes, bool more);

  // count bytes of fd from offset. False when the write fails or the file ends before count
  // bytes (the framing of the answer is then broken). fd stays the caller's.
  virtual bool sendFile(int fd, off_t offset, size_t count) = 0;

  // The whole multipart body of plan, its ranges taken from fd. Same results as sendFile.
  virtual bool sendMultipart(int fd, const MultipartPlan& plan);

  // Offers the output fd, a file opened for the current answer that would otherwise be
  // closed when the handler returns. True when the output took it: it then closes fd itself
  // once the answer's bytes from it are sent. This default takes nothing (an output that has
  // sent everything when sendFile returns needs no file afterwards).
  virtual bool adoptFile(int fd);
};

// Writes to a blocking socket and returns once the bytes are with the kernel.
class BlockingOutput final : public Output {
public:
  explicit BlockingOutput(int socket) : fd_(socket) {}
  bool sendBytes(const std::string_view* parts, size_t count, bool more) override;
  bool sendFile(int fd, off_t offset, size_t count) override;

private:
  int fd_;
};

// Answers waiting for a non-blocking socket. Queuing never fails and never writes; drain()
// writes what the socket takes. Bytes are copied; a file is kept open through the descriptor
// the answer handed over (adoptFile), or else through a duplicate of the handler's, so the
// handler may close its own when it returns.
class OutputQueue final : public Output {
public:
  OutputQueue() = default;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  bool sendBytes(const std::string_view* parts, size_t count, bool more) override;
  bool sendOwned(std::string&& bytes, bool more) override;
  bool sendFile(int fd, off_t offset, size_t count) override;
  bool sendMultipart(int fd, const MultipartPlan& plan) override;
  // Takes fd for the current answer: files sent from it until endAnswer() use it as it is.
  bool adoptFile(int fd) override;

  // Ends the current answer: the next file handed in is duplicated afresh even when it has
  // the same number as one before (the handler may have closed and reopened).
  void endAnswer() { lastFd_ = -1; lastFile_.reset(); }

  enum class Drain {
    done,    // everything queued has been written
    blocked, // the socket's buffer is full: call again when it is writable
    failed,  // a write failed, or a file ended before its region: the connection is broken
  };
  // Writes as much as socket (non-blocking) takes, in order: runs of bytes with one gathering
  // write, files with sendfile(2) from the offset reached, multipart parts formed one at a
  // time.
  Drain drain(int socket);

  bool empty() const { return head_ == pieces_.size(); }
  // Bytes held in memory by queued pieces (file contents are not held).
  size_t heldBytes() const { return heldBytes_; }
  // Drops everything queued and gives the memory back.
  void clear();

private:
  struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
  };
  struct Piece {
    enum class Kind { bytes, file, multipart } kind = Kind::bytes;
    std::string data; // bytes; for multipart, the part head or end being sent
    size_t sent = 0;  // of data
    std::shared_ptr<OpenFile> file;
    off_t offset = 0;   // next file byte to send
    uint64_t left = 0;  // file bytes still to send from offset
    std::shared_ptr<const MultipartPlan> plan;
    size_t nextPart = 0; // multipart: the part whose head comes next; size() + 1 once ended
  };

  // The file behind fd, duplicated once per answer; nullptr when it cannot be duplicated.
  std::shared_ptr<OpenFile> fileFor(int fd);
  Drain drainBytes(int socket);
  Drain drainFile(int socket, Piece& p);
  Drain drainMultipart(int socket, Piece& p);
  void pop();

  std::vector<Piece> pieces_;
  size_t head_ = 0;
  size_t heldBytes_ = 0;
  int lastFd_ = -1;
  std::shared_ptr<OpenFile> lastFile_;
};

} // namespace http
