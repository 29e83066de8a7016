// The body shared by the two end-to-end fuzz targets: the gateway's own conversion loop
// (convert::StreamConverter) over one input until the stream ends, going on after bound
// failures and resuming after reader failures as the gateway does. It aborts when a message is
// not strict compact UTF-8 JSON, when a rendering fails with anything but the NaN and
// infinity texts, when a failure has no text, when a resume point does not lie beyond the one
// before, when the loop takes more steps than the input can account for, or when a message or
// failure before the first reader failure differs from the plain reference conversion's over
// the same input (the reference stops there: it does not resume).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "convert/reference.h"
#include "convert/stream.h"
#include "ion/input.h"
#include "json_check.h"

namespace fuzzbody {

[[noreturn]] inline void violation(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant violated: %s: %s\n", what, detail.c_str());
  std::abort();
}

// What the reference conversion gives for each value of bytes, up to a clean end or a
// terminal reader (at most budget values).
inline std::vector<convert::reference::Outcome> referenceOutcomes(const std::string& bytes,
                                                                  size_t budget) {
  using convert::reference::Outcome;
  std::vector<Outcome> out;
  ion::MemoryInput input(bytes);
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  for (size_t i = 0; i < budget; ++i) {
    Outcome o = convert::reference::convertNext(*reader);
    if (o.kind == Outcome::Kind::kDecodeFailure && o.text == convert::kNoInputText)
      break;
    out.push_back(std::move(o));
    if (reader->failure())
      break;
  }
  return out;
}

inline void compareWithReference(const std::vector<convert::reference::Outcome>& got,
                                 const std::vector<convert::reference::Outcome>& expected) {
  if (got == expected)
    return;
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i])
    ++i;
  violation("differs from the reference conversion",
            "value " + std::to_string(i) + ": " +
                (i < got.size() ? got[i].text : std::string("(none)")) + " vs " +
                (i < expected.size() ? expected[i].text : std::string("(none)")));
}

inline void convertAll(std::string bytes) {
  using convert::reference::Outcome;
  // Every value, skipped value and resume point moves on by at least one byte, and each failure
  // is followed by one resume step, so a stream of n bytes ends within 2n steps and a few; more
  // mean the loop is not moving.
  const uint64_t size = bytes.size();
  const size_t budget = 2 * bytes.size() + 8;
  const std::vector<Outcome> expected = referenceOutcomes(bytes, budget);
  std::vector<Outcome> got;
  bool comparing = true; // until the first reader failure or the end
  auto record = [&](Outcome::Kind kind, const std::string& text, bool last) {
    if (!comparing)
      return;
    got.push_back({kind, text});
    if (last) {
      compareWithReference(got, expected);
      comparing = false;
    }
  };

  ion::MemoryInput input(std::move(bytes));
  convert::StreamConverter converter(input);
  uint64_t lastResume = 0;
  bool resumeDue = false;
  using Kind = convert::Step::Kind;
  for (size_t i = 0; i < budget; ++i) {
    convert::Step step = converter.next();
    if (resumeDue && step.kind != Kind::kResumed && !step.finished())
      violation("no resume step after a failure", step.failure.text);
    resumeDue = step.kind == Kind::kFailed;
    switch (step.kind) {
    case Kind::kMessage:
      if (!jsoncheck::isCompactJson(step.message))
        violation("not compact JSON", step.message);
      record(Outcome::Kind::kMessage, step.message, false);
      break;
    case Kind::kRenderFailed: {
      const std::string& t = step.failure.text;
      if (t != "json: unsupported value: NaN" && t != "json: unsupported value: +Inf" &&
          t != "json: unsupported value: -Inf")
        violation("unexpected render failure", t);
      record(Outcome::Kind::kRenderFailure, t, false);
      break;
    }
    case Kind::kSkipped:
    case Kind::kFailed:
    case Kind::kReadFailed:
      if (step.failure.text.empty())
        violation("decode failure without text", "");
      record(Outcome::Kind::kDecodeFailure, step.failure.text, step.kind != Kind::kSkipped);
      break;
    case Kind::kResumed:
      if (step.offset <= lastResume && lastResume != 0)
        violation("resume point does not move on", std::to_string(step.offset));
      if (step.offset > size || step.offset == 0)
        violation("resume point outside the stream", std::to_string(step.offset));
      lastResume = step.offset;
      break;
    case Kind::kEnd:
      if (!step.failure.text.empty() && step.failure.text != convert::kNoInputText)
        violation("end with a failure text", step.failure.text);
      if (comparing)
        compareWithReference(got, expected);
      return;
    }
    if (step.finished())
      return;
  }
  violation("stream never ended", "");
}

} // namespace fuzzbody
