/*
 * Runs the conversion one step at a time: each call to next decodes one value into data_, renders
 * it to JSON and sorts the outcome into a Step kind. A kFailed step sets resume_, so the following
 * call resynchronises the ion::Stream and builds a new decoder on its reader before decoding
 * again. kEnd and kReadFailed go through finish, which stores the step so every later call returns
 * a copy of it without reading.
 */
#include "convert/stream.h"

namespace convert {

std::string resumeLine(uint64_t offset, uint64_t skipped) {
  // A count of exactly 1 gets "byte"; any other count, including 0, gets "bytes".
  return "Resynchronised the Ion stream at offset " + std::to_string(offset) + " after skipping " +
         std::to_string(skipped) + (skipped == 1 ? " byte" : " bytes");
}

StreamConverter::StreamConverter(ion::Input& input)
    : stream_(input), decoder_(std::make_unique<ValueDecoder>(stream_.reader())) {}

void StreamConverter::finish(const Step& step) {
  finished_ = true;
  final_ = step;
}

Step StreamConverter::next() {
  Step step;
  next(step);
  return step;
}

void StreamConverter::next(Step& step) {
  if (finished_) {
    step = final_;
    return;
  }
  // Resetting these keeps a reused Step from carrying the previous step's text or resume numbers;
  // kind is set on every path below.
  step.message.clear();
  step.failure.text.clear();
  step.offset = 0;
  step.skipped = 0;
  if (resume_) {
    resume_ = false;
    ion::Stream::Resync r = stream_.resynchronise();
    // The decoder is rebuilt on the stream's reader whatever the resynchronisation's outcome.
    decoder_ = std::make_unique<ValueDecoder>(stream_.reader());
    switch (r.outcome) {
    case ion::Stream::Resync::Outcome::kResumed:
      step.kind = Step::Kind::kResumed;
      step.offset = r.offset;
      step.skipped = r.skipped;
      return;
    case ion::Stream::Resync::Outcome::kEnd:
      step.kind = Step::Kind::kEnd;
      return finish(step);
    case ion::Stream::Resync::Outcome::kReadFailed:
      step.kind = Step::Kind::kReadFailed;
      step.failure = std::move(r.failure);
      return finish(step);
    }
  }
  Decoded decoded = decoder_->decodeNext(data_);
  switch (decoded.outcome()) {
  case DecodeOutcome::kValue: {
    stream_.markProgress();
    base::Status rendered = renderJson(data_, step.message);
    // data_ is cleared on both render outcomes, so the next decodeNext starts from an empty value.
    data_.clear();
    if (rendered.ok()) {
      step.kind = Step::Kind::kMessage;
    } else {
      step.kind = Step::Kind::kRenderFailed;
      step.failure = rendered.error();
    }
    return;
  }
  case DecodeOutcome::kSkipped:
    stream_.markProgress();
    step.kind = Step::Kind::kSkipped;
    step.failure = decoded.error();
    return;
  case DecodeOutcome::kEnd:
    step.kind = Step::Kind::kEnd;
    step.failure = decoded.error();
    return finish(step);
  case DecodeOutcome::kFailed:
    step.failure = decoded.error();
    // A failed read ends the stream: the device went away or broke, and only opening it
    // again can tell. Any other failure is resumed from at the next step.
    if (stream_.readFailure()) {
      step.kind = Step::Kind::kReadFailed;
      return finish(step);
    }
    step.kind = Step::Kind::kFailed;
    resume_ = true;
    return;
  }
}

} // namespace convert
