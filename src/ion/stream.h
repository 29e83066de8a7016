// Stream: one Ion stream read as a run of readers, so that a failure costs the bytes of the
// failed value and not the rest of the stream. Owns the replay input in front of the caller's
// Input, the encoding chosen from the stream's first four bytes and the reader in use; it may
// call base and the rest of ion, and knows nothing of devices, sockets or JSON.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "ion/input.h"
#include "ion/reader.h"

namespace ion {

class Stream {
public:
  // Chooses the encoding as newReader() does: waits until the first four bytes are there (or
  // the stream ends or fails before that). input must outlive the stream.
  explicit Stream(Input& input);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The reader in use; a resynchronisation replaces it (references to it then dangle).
  Reader& reader() { return *reader_; }
  bool binary() const { return binary_; }

  // Tells the stream that the reader finished a value (or skipped one) where it now stands: a
  // later resynchronisation never resumes before that point, so no value is delivered twice.
  void markProgress() { done_ = reader_->position(); }

  // The failed read, once a read of the input has failed (the stream is then finished);
  // nullptr before.
  const base::Error* readFailure() const { return replay_.failure(); }

  struct Resync {
    enum class Outcome {
      kResumed,    // a fresh reader stands at offset; skipped bytes were dropped
      kEnd,        // the stream ended before a resume point came
      kReadFailed, // a read failed before a resume point came; failure holds its text
    };
    Outcome outcome = Outcome::kEnd;
    uint64_t offset = 0;  // kResumed: where the fresh reader starts
    uint64_t skipped = 0; // kResumed: bytes dropped, from the failed value's start to offset
    base::Error failure;  // kReadFailed: "ion: i/o error: " and the system's text
  };

  // After the reader failed: finds where the stream can be read again and puts a fresh reader,
  // with a fresh symbol context, there. The search starts at the failed value's start (at most
  // ReplayInput::kHistory / 2 bytes back from where the reader failed, and never before the
  // last value finished) and ends at the first resume point past that start:
  // - binary: the next version marker E0 01 00 EA;
  // - text: the byte after the next line feed or carriage return that is not inside a string,
  //   quoted symbol or comment, or the next $ion_1_0 standing as a symbol of its own.
  // It reads on from the input as far as it takes, waiting like a read. Every call makes
  // progress: the resume point lies beyond the failed value's start.
  Resync resynchronise();

private:
  uint64_t findResumePoint(uint64_t from, Resync& out);

  ReplayInput replay_;
  std::unique_ptr<Reader> reader_;
  bool binary_ = false;
  uint64_t done_ = 0; // no resume point at or before this offset
};

} // namespace ion
