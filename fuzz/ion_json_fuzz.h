// The body shared by the two end-to-end fuzz targets: reader, decodeNext and renderJson over
// one input until the stream ends or fails, aborting when a message is not compact JSON, when
// a rendering fails with anything but the NaN and infinity texts, when the decoder does not
// leave data empty on failure, or when any message or failure differs from the plain
// reference conversion's over the same input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/reference.h"
#include "ion/input.h"
#include "ion/reader.h"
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
    if (o.kind == Outcome::Kind::kDecodeFailure && o.text == "ion: no input to decode")
      break;
    out.push_back(std::move(o));
    if (reader->failure())
      break;
  }
  return out;
}

inline void convertAll(std::string bytes) {
  using convert::reference::Outcome;
  // Every value takes at least one byte, so a stream of n bytes gives at most n values and
  // then its end or a failure; more passes mean the decoder is not moving.
  size_t budget = bytes.size() + 2;
  std::vector<Outcome> expected = referenceOutcomes(bytes, budget);
  std::vector<Outcome> got;
  auto compare = [&] {
    if (got != expected) {
      size_t i = 0;
      while (i < got.size() && i < expected.size() && got[i] == expected[i])
        ++i;
      violation("differs from the reference conversion",
                "value " + std::to_string(i) + ": " +
                    (i < got.size() ? got[i].text : std::string("(none)")) + " vs " +
                    (i < expected.size() ? expected[i].text : std::string("(none)")));
    }
  };
  ion::MemoryInput input(std::move(bytes));
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  convert::ValueDecoder decoder(*reader);
  convert::DecodedValue data; // reused, as the sensor loop may
  for (size_t i = 0; i < budget; ++i) {
    base::Status s = decoder.decodeNext(data);
    if (!s.ok()) {
      if (!data.empty())
        violation("data not empty after a decode failure", s.error().text);
      if (s.error().text.empty())
        violation("decode failure without text", "");
      if (s.error().text == "ion: no input to decode")
        return compare();
      got.push_back({Outcome::Kind::kDecodeFailure, s.error().text});
      if (reader->failure())
        return compare();
      continue;
    }
    base::Result<std::string> json = convert::renderJson(data);
    if (!json.ok()) {
      const std::string& t = json.error().text;
      if (t != "json: unsupported value: NaN" && t != "json: unsupported value: +Inf" &&
          t != "json: unsupported value: -Inf")
        violation("unexpected render failure", t);
      got.push_back({Outcome::Kind::kRenderFailure, t});
      continue;
    }
    if (!jsoncheck::isCompactJson(json.value()))
      violation("not compact JSON", json.value());
    got.push_back({Outcome::Kind::kMessage, std::move(json.value())});
  }
  violation("stream never ended", "");
}

} // namespace fuzzbody
