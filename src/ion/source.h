// ByteSource: the reader's one 4096-byte buffer in front of an Input. Each read of the input
// asks for at most the buffer's free room, so the reader never holds more than 4096 bytes of
// the stream beyond what it has consumed, and it reads only when it needs a byte it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "ion/input.h"

namespace ion {

// The text of the failure a reader reports when a read of its input fails: "ion: i/o error: "
// and cause, the system's text.
inline std::string readFailureText(const base::Error& cause) {
  return "ion: i/o error: " + cause.text;
}

class ByteSource {
public:
  static constexpr size_t kCapacity = 4096;

  // start is the stream offset of the first byte the input delivers: 0 for a stream read from
  // its beginning, the resume point for one resynchronised after a failure.
  explicit ByteSource(Input& input, uint64_t start = 0) : input_(input), consumed_(start) {}

  // The bytes that have been read and not consumed yet: data()[0 .. size()). data()[size()]
  // is readable too and holds 0, so that a scanner may stop there without counting (it still
  // tells a 0 of the stream from the end of the buffer by the position).
  const uint8_t* data() const { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  // Stream offset of data()[0]: how many bytes have been consumed so far.
  uint64_t offset() const { return consumed_; }

  // Drops the first n (<= size()) bytes.
  void consume(size_t n) {
    begin_ += n;
    consumed_ += n;
  }

  enum class Fill {
    kData,   // at least one more byte is in data()
    kEnd,    // the input reported the end of the stream; nothing was added
    kFailed, // the read failed; failure() holds the system's text; nothing was added
    kFull,   // the buffer holds kCapacity unconsumed bytes already; nothing was read
  };
  // Moves the unconsumed bytes to the front of the buffer and performs one read for at most
  // the free room. kEnd and kFailed are sticky: later calls return them again without reading.
  Fill fill();

  // Fills until at least n (<= kCapacity) bytes are available. Returns kData when they are,
  // otherwise the Fill that stopped it (kEnd or kFailed).
  Fill ensure(size_t n);

  const base::Error& failure() const { return failure_; }

private:
  Input& input_;
  uint8_t buf_[kCapacity + 1] = {}; // the stream's bytes and the 0 after them
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  std::optional<Fill> stuck_;
  base::Error failure_;
};

} // namespace ion
