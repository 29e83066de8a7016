/*
 * Chooses the encoding from the first four buffered bytes and hands that buffer, with nothing
 * consumed, to the chosen reader.
 */
#include "ion/reader.h"

namespace ion {

bool startsBinary(const ByteSource& source) {
  const uint8_t* d = source.data();
  return source.size() >= 4 && d[0] == 0xE0 && d[3] == 0xEA;
}

std::unique_ptr<Reader> newReader(Input& input) {
  auto source = std::make_unique<ByteSource>(input);
  source->ensure(4);
  if (startsBinary(*source))
    return newBinaryReader(std::move(source));
  return newTextReader(std::move(source));
}

} // namespace ion
