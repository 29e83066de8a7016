// Feeds arbitrary bytes to the static handler's pure parsers and checks what they promise:
// a mapped name never climbs above the root (no "." or ".." segment, no empty segment, starts
// with "/"), the joined path stays under the root's text, every kept range lies inside the
// file, and sniffing always gives a type. Input: 8 bytes of file size, then the path, a NUL,
// and the Range value; both texts are also sniffed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "static/content_type.h"
#include "static/mapping.h"
#include "static/ranges.h"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

void checkName(std::string_view path) {
  std::string name = staticfiles::cleanName(path);
  check(!name.empty() && name[0] == '/');
  if (name != "/") {
    check(name.back() != '/');
    size_t at = 1;
    while (at <= name.size()) {
      size_t slash = name.find('/', at);
      if (slash == std::string::npos)
        slash = name.size();
      std::string_view seg(name.data() + at, slash - at);
      check(!seg.empty() && seg != "." && seg != "..");
      at = slash + 1;
    }
  }
  std::string joined = staticfiles::joinRoot("public", name);
  check(joined == "public" || joined.compare(0, 7, "public/") == 0);
  // Cleaning is idempotent: the mapped name is its own canonical form.
  check(staticfiles::cleanName(name) == name);
}

void checkRanges(std::string_view value, int64_t size) {
  staticfiles::RangeRequest r = staticfiles::parseRange(value, size);
  if (r.kind != staticfiles::RangeRequest::Ranges)
    check(r.ranges.empty());
  check(r.ranges.size() <= value.size() / 2);
  for (const staticfiles::ByteRange& br : r.ranges) {
    check(br.start >= 0 && br.length >= 1);
    check(br.start < size && br.length <= size - br.start);
  }
  if (value.empty())
    check(r.kind == staticfiles::RangeRequest::Whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8)
    return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Sizes near the top of the range find overflows; small ones make ranges overlap the file.
  int64_t fileSize = (raw >> 63) ? static_cast<int64_t>(raw & 0x7fffffffffffffffULL)
                                 : static_cast<int64_t>(raw % 4096);
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  size_t nul = rest.find('\0');
  std::string_view path = rest.substr(0, nul);
  std::string_view range =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  checkName(path);
  checkRanges(range, fileSize);
  check(!staticfiles::sniffContentType(rest).empty());
  return 0;
}
