// StreamConverter: the one loop that turns an Ion stream into JSON messages, step by step,
// shared by the gateway's sensor loop, ion2json, the fuzz targets and the conformance test, so
// that all of them make the same messages and meet the same failures on the same bytes. Owns
// the ion::Stream (which resumes the stream after a failure), the decoder and the value being
// built; it may call ion and the rest of convert, and knows nothing of devices or sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "convert/convert.h"
#include "ion/input.h"
#include "ion/stream.h"

namespace convert {

// The log lines that a caller writes for the steps below: the prefix and the failure's text
// for a failure, resumeLine() after a resynchronisation.
inline constexpr std::string_view kDecodeFailurePrefix = "Error decoding Ion data: ";
inline constexpr std::string_view kRenderFailurePrefix = "Error converting to JSON: ";
// "Resynchronised the Ion stream at offset 1234 after skipping 41 bytes"
std::string resumeLine(uint64_t offset, uint64_t skipped);

// What one step of the conversion came to.
struct Step {
  enum class Kind : uint8_t {
    kMessage,      // message holds one compact JSON text
    kRenderFailed, // the value decoded but has no JSON form; failure says why; the stream goes on
    kSkipped,      // a bound of the decoder failed the value; failure; the stream goes on
    kFailed,       // the reader failed on malformed input; failure; the next step resumes
    kResumed,      // the stream goes on at offset after skipped bytes were dropped
    kEnd,          // the stream ended; failure is kNoInputText for a clean end, or empty when
                   // it ended while the step after kFailed looked for a place to resume
    kReadFailed,   // a read of the input failed; failure holds "ion: i/o error: ..."
  };
  Kind kind = Kind::kEnd;
  std::string message;
  base::Error failure;
  uint64_t offset = 0;  // kResumed
  uint64_t skipped = 0; // kResumed

  // kEnd and kReadFailed finish the conversion: every later step repeats them, without
  // reading.
  bool finished() const { return kind == Kind::kEnd || kind == Kind::kReadFailed; }
  // Whether this step lost a value to a decode failure (ion2json's exit status).
  bool decodeFailure() const {
    return kind == Kind::kSkipped || kind == Kind::kFailed || kind == Kind::kReadFailed;
  }
};

class StreamConverter {
public:
  // Chooses the encoding from the first four bytes (waits for them). input must outlive the
  // converter.
  explicit StreamConverter(ion::Input& input);
  StreamConverter(const StreamConverter&) = delete;
  StreamConverter& operator=(const StreamConverter&) = delete;

  // One step: decode, render and return the next value, or report what stopped it. After
  // kFailed the next step looks for the place to resume (binary: the next version marker;
  // text: the next line), reading on from the input as far as it takes; no value after that
  // place is lost. Work stays bounded per byte of input: every kFailed is followed by a
  // resume point beyond the failed value's start.
  Step next();
  // The same step written into step, replacing all it held: a caller that keeps one Step
  // reuses its message's room from value to value (and may move the message out).
  void next(Step& step);

  bool binary() const { return stream_.binary(); }

private:
  void finish(const Step& step);

  ion::Stream stream_;
  std::unique_ptr<ValueDecoder> decoder_;
  DecodedValue data_;
  bool resume_ = false;
  bool finished_ = false;
  Step final_;
};

} // namespace convert
