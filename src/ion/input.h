// Where the Ion reader's bytes come from: a blocking byte stream (a device, a pipe, a file,
// or memory in tests). Owns nothing but its descriptor or its bytes, and ReplayInput the last
// bytes it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Stands in front of another Input and keeps the last kHistory bytes read from it, so that a
// stream whose reader failed can be read again from a point that reader had already passed
// (ion::Stream resumes a failed stream that way). The end of the inner stream and a failed read
// are sticky: once met, they are reported again without reading.
class ReplayInput final : public Input {
public:
  // Bytes kept behind the newest one read. A reader holds at most ByteSource::kCapacity bytes
  // beyond its position, and a resynchronisation looks back at most that far before it.
  static constexpr size_t kHistory = 8192;

  explicit ReplayInput(Input& inner);

  // Hands out the bytes from the replay point first (see rewind), then reads the inner input
  // for at most n bytes. Replayed bytes go out at most kReplayChunk at a time, so a reader that
  // fails again at once has copied little.
  base::Result<size_t> read(uint8_t* buf, size_t n) override;

  // Stream offset just past the newest byte read from the inner input.
  uint64_t end() const { return end_; }
  // The oldest offset whose byte is still held.
  uint64_t historyStart() const { return end_ > kRing ? end_ - kRing : 0; }
  // The byte at offset, for historyStart() <= offset < end().
  uint8_t at(uint64_t offset) const { return ring_[offset & (kRing - 1)]; }

  enum class Pull {
    kData,   // end() has moved on
    kEnd,    // the inner input reported the end of the stream
    kFailed, // a read failed; failure() holds the system's text
  };
  // Reads the inner input once (at most 4096 bytes) into the history without handing the bytes
  // out; a resynchronisation looks through them for its resume point.
  Pull pull();

  // The next read() hands out the bytes from offset on, for historyStart() <= offset <= end();
  // an offset outside that range is clamped to it.
  void rewind(uint64_t offset);

  // True once the inner input has reported the end of the stream.
  bool ended() const { return ended_; }
  // The failed read's system text, once a read has failed; nullptr before.
  const base::Error* failure() const { return failure_ ? &*failure_ : nullptr; }

private:
  static constexpr size_t kRing = 16384; // a power of two, at least kHistory + one read
  static constexpr size_t kReplayChunk = 512;

  // Reads once from the inner input into the ring; the count, 0 at the end, or the failure.
  base::Result<size_t> readInner(size_t max);

  Input& inner_;
  std::unique_ptr<uint8_t[]> ring_;
  uint64_t end_ = 0;  // offset past the newest byte in the ring
  uint64_t next_ = 0; // offset of the next byte read() hands out
  bool ended_ = false;
  std::optional<base::Error> failure_;
};

} // namespace ion
