// Where the Ion reader's bytes come from: a blocking byte stream (a device, a pipe, a file,
// or memory in tests). Owns nothing but its descriptor or its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace ion {

class Input {
public:
  virtual ~Input() = default;
  // Reads at most n (> 0) bytes into buf, waiting until at least one is there.
  // Returns the count (> 0), 0 at the end of the stream, or an Error whose text is the
  // system's text for the failed read ("read /dev/pts/3: input/output error").
  virtual base::Result<size_t> read(uint8_t* buf, size_t n) = 0;
};

// Reads a file descriptor it does not own; path only names it in failure texts.
class FdInput final : public Input {
public:
  FdInput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<size_t> read(uint8_t* buf, size_t n) override;

private:
  int fd_;
  std::string path_;
};

// Delivers a byte string, at most chunk bytes per read (1 tests the byte-at-a-time path),
// then the end of the stream, or failText as a read failure when it is not empty.
class MemoryInput final : public Input {
public:
  explicit MemoryInput(std::string bytes, size_t chunk = SIZE_MAX, std::string failText = {})
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? 1 : chunk), fail_(std::move(failText)) {}
  base::Result<size_t> read(uint8_t* buf, size_t n) override;
  // How many bytes have been handed out so far (tests check how far the reader read).
  size_t delivered() const { return pos_; }

private:
  std::string bytes_;
  size_t chunk_;
  std::string fail_;
  size_t pos_ = 0;
};

} // namespace ion
