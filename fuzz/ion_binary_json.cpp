// Fuzzes the whole conversion of a binary stream through the gateway's conversion loop. The
// version marker is put in front when the input lacks it, so the fuzzer spends its time on
// values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ion_json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kMarker("\xE0\x01\x00\xEA", 4);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (std::string_view(bytes).substr(0, 4) != kMarker)
    bytes.insert(0, kMarker);
  fuzzbody::convertAll(std::move(bytes));
  return 0;
}
