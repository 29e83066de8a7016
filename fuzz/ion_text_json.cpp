// Fuzzes the whole conversion of a text stream through the gateway's conversion loop.
#include <cstddef>
#include <cstdint>

#include "ion_json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzbody::convertAll(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
