// The body shared by the two end-to-end fuzz targets: the gateway's own conversion loop
// (convert::StreamConverter) over one input until the stream ends, going on after bound
// failures and resuming after reader failures as the gateway does. It aborts when a message is
// not strict compact UTF-8 JSON, when a rendering fails with anything but the NaN and
// infinity texts, when a failure has no text, when a resume point does not lie beyond the one
// before, or when the loop takes more steps than the input can account for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/stream.h"
#include "ion/input.h"
#include "json_check.h"

namespace fuzzbody {

[[noreturn]] inline void violation(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant violated: %s: %s\n", what, detail.c_str());
  std::abort();
}

inline void convertAll(std::string bytes) {
  // Every value, skipped value and resume point moves on by at least one byte, and each failure
  // is followed by one resume step, so a stream of n bytes ends within 2n steps and a few; more
  // mean the loop is not moving.
  const uint64_t size = bytes.size();
  const size_t budget = 2 * bytes.size() + 8;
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
      break;
    case Kind::kRenderFailed: {
      const std::string& t = step.failure.text;
      if (t != "json: unsupported value: NaN" && t != "json: unsupported value: +Inf" &&
          t != "json: unsupported value: -Inf")
        violation("unexpected render failure", t);
      break;
    }
    case Kind::kSkipped:
    case Kind::kFailed:
    case Kind::kReadFailed:
      if (step.failure.text.empty())
        violation("decode failure without text", "");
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
      return;
    }
    if (step.finished())
      return;
  }
  violation("stream never ended", "");
}

} // namespace fuzzbody
