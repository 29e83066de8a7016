// convert::reference: the conversion written the plain way, as an oracle for tests and fuzz
// targets. A recursive tree of std::map and std::vector, a recursive renderer, no buffers
// kept between values; the gateway never links it. It may call base and the abstract
// ion::Reader, like the decoder it checks.
#pragma once

#include <string>

#include "ion/reader.h"

namespace convert::reference {

// What one top-level value became.
struct Outcome {
  enum class Kind { kMessage, kDecodeFailure, kRenderFailure };
  Kind kind = Kind::kMessage;
  std::string text; // the message, or the failure's text

  bool operator==(const Outcome&) const = default;
};

// Reads the reader's next top-level value and renders it, with the decoder's failure texts,
// bounds and skipping after a bound (ValueDecoder::decodeNext) and renderJson's texts.
// "ion: no input to decode" at a clean end of the stream, as a decode failure.
Outcome convertNext(ion::Reader& reader);

} // namespace convert::reference
