// The body shared by the two end-to-end fuzz targets: reader, decodeNext and renderJson over
// one input until the stream ends or fails, aborting when a message is not compact JSON, when
// a rendering fails with anything but the NaN and infinity texts, or when the decoder does not
// leave data empty on failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/convert.h"
#include "ion/input.h"
#include "ion/reader.h"
#include "json_check.h"

namespace fuzzbody {

[[noreturn]] inline void violation(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant violated: %s: %s\n", what, detail.c_str());
  std::abort();
}

inline void convertAll(std::string bytes) {
  // Every value takes at least one byte, so a stream of n bytes gives at most n values and
  // then its end or a failure; more passes mean the decoder is not moving.
  size_t budget = bytes.size() + 2;
  ion::MemoryInput input(std::move(bytes));
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  convert::ValueDecoder decoder(*reader);
  for (size_t i = 0; i < budget; ++i) {
    convert::DecodedValue data;
    base::Status s = decoder.decodeNext(data);
    if (!s.ok()) {
      if (!data.empty())
        violation("data not empty after a decode failure", s.error().text);
      if (s.error().text.empty())
        violation("decode failure without text", "");
      return;
    }
    base::Result<std::string> json = convert::renderJson(data);
    if (!json.ok()) {
      const std::string& t = json.error().text;
      if (t != "json: unsupported value: NaN" && t != "json: unsupported value: +Inf" &&
          t != "json: unsupported value: -Inf")
        violation("unexpected render failure", t);
      continue;
    }
    if (!jsoncheck::isCompactJson(json.value()))
      violation("not compact JSON", json.value());
  }
  violation("stream never ended", "");
}

} // namespace fuzzbody
