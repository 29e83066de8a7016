#include "static/content_type.h"

#include <bit>
#include <cstdint>
#include <iterator>

namespace staticfiles {
namespace {

using Bytes = std::string_view;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Pattern bytes that are upper-case letters match either case; the tag must be followed by a
// space or ">" so that "<Brand" is not taken for "<B".
bool htmlMatch(Bytes data, size_t w, Bytes pattern) {
  if (data.size() - w < pattern.size() + 1)
    return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char p = pattern[i];
    unsigned char d = data[w + i];
    if (p >= 'A' && p <= 'Z')
      d &= 0xDF;
    if (d != p)
      return false;
  }
  char next = data[w + pattern.size()];
  return next == ' ' || next == '>';
}

// Compared from the last byte back: the font rule's pattern is 34 bytes that match anything
// before the two it tests, so a mismatch shows at once.
bool maskedMatch(Bytes data, size_t from, Bytes pattern, Bytes mask) {
  if (data.size() - from < pattern.size())
    return false;
  for (size_t i = pattern.size(); i-- > 0;)
    if ((static_cast<unsigned char>(data[from + i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

bool mp4Match(Bytes data) {
  if (data.size() < 12)
    return false;
  uint32_t box = 0;
  for (int i = 0; i < 4; ++i)
    box = box << 8 | static_cast<unsigned char>(data[i]);
  if (box % 4 != 0 || box > data.size() || data.substr(4, 4) != "ftyp")
    return false;
  // Offset 12 holds the minor version, never a brand.
  for (size_t at = 8; at < box; at += 4)
    if (at != 12 && data.substr(at, 3) == "mp4")
      return true;
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Signature {
  enum Kind { Html, Exact, Masked, MaskedFromW, Mp4 } kind;
  Bytes pattern;
  Bytes mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The rules in the order they are tried; the first that matches gives the type.
constexpr Signature kSignatures[] = {
    {Signature::Html, "<!DOCTYPE HTML", {}, kHtml},
    {Signature::Html, "<HTML", {}, kHtml},
    {Signature::Html, "<HEAD", {}, kHtml},
    {Signature::Html, "<SCRIPT", {}, kHtml},
    {Signature::Html, "<IFRAME", {}, kHtml},
    {Signature::Html, "<H1", {}, kHtml},
    {Signature::Html, "<DIV", {}, kHtml},
    {Signature::Html, "<FONT", {}, kHtml},
    {Signature::Html, "<TABLE", {}, kHtml},
    {Signature::Html, "<A", {}, kHtml},
    {Signature::Html, "<STYLE", {}, kHtml},
    {Signature::Html, "<TITLE", {}, kHtml},
    {Signature::Html, "<B", {}, kHtml},
    {Signature::Html, "<BODY", {}, kHtml},
    {Signature::Html, "<BR", {}, kHtml},
    {Signature::Html, "<P", {}, kHtml},
    {Signature::Html, "<!--", {}, kHtml},
    {Signature::MaskedFromW, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8"},
    {Signature::Exact, "%PDF-", {}, "application/pdf"},
    {Signature::Exact, "%!PS-Adobe-", {}, "application/postscript"},
    {Signature::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Signature::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Signature::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
    {Signature::Exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Signature::Exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Signature::Exact, "BM", {}, "image/bmp"},
    {Signature::Exact, "GIF87a", {}, "image/gif"},
    {Signature::Exact, "GIF89a", {}, "image/gif"},
    {Signature::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Signature::Exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {Signature::Exact, "\xFF\xD8\xFF", {}, "image/jpeg"},
    {Signature::Masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Signature::Masked, "ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {Signature::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {Signature::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {Signature::Masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Signature::Masked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {Signature::Mp4, {}, {}, "video/mp4"},
    {Signature::Exact, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    {Signature::Masked, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Signature::Exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Signature::Exact, "OTTO", {}, "font/otf"},
    {Signature::Exact, "ttcf", {}, "font/collection"},
    {Signature::Exact, "wOFF", {}, "font/woff"},
    {Signature::Exact, "wOF2", {}, "font/woff2"},
    {Signature::Exact, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Signature::Exact, "PK\x03\x04", {}, "application/zip"},
    {Signature::Exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Signature::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Signature::Exact,
     "\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

// Which rules can match, by the first byte of the data and by the first byte at w (after the
// leading white space; 256 stands for "no byte"). Every tag rule and the XML rule look from w,
// every other rule from the start, and all but two fix their first byte (through the mask):
// a rule whose first byte cannot match is never tried, so data that no rule matches costs a
// few instructions instead of a call per rule.
struct Candidates {
  uint64_t byLeadingByte[257] = {};
  uint64_t byByteAtW[257] = {};
};

constexpr Candidates makeCandidates() {
  static_assert(std::size(kSignatures) <= 64, "one bit per rule");
  Candidates c;
  for (size_t r = 0; r < std::size(kSignatures); ++r) {
    const Signature& s = kSignatures[r];
    bool fromW = s.kind == Signature::Html || s.kind == Signature::MaskedFromW;
    uint64_t* table = fromW ? c.byByteAtW : c.byLeadingByte;
    unsigned mask = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[0]);
    if (s.pattern.empty() || mask == 0) {
      for (int b = 0; b <= 256; ++b)
        table[b] |= uint64_t{1} << r;
      continue;
    }
    unsigned first = static_cast<unsigned char>(s.pattern[0]);
    for (unsigned b = 0; b < 256; ++b)
      if ((b & mask) == first)
        table[b] |= uint64_t{1} << r;
  }
  return c;
}

constexpr Candidates kCandidates = makeCandidates();

} // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t w = 0;
  while (w < data.size() && isWhiteSpace(static_cast<unsigned char>(data[w])))
    ++w;
  const uint64_t candidates =
      kCandidates.byLeadingByte[data.empty() ? 256 : static_cast<unsigned char>(data[0])] |
      kCandidates.byByteAtW[w < data.size() ? static_cast<unsigned char>(data[w]) : 256];
  for (uint64_t left = candidates; left != 0; left &= left - 1) {
    const Signature& s = kSignatures[std::countr_zero(left)];
    bool match = false;
    switch (s.kind) {
    case Signature::Html:
      match = htmlMatch(data, w, s.pattern);
      break;
    case Signature::Exact:
      match = data.substr(0, s.pattern.size()) == s.pattern;
      break;
    case Signature::Masked:
      match = maskedMatch(data, 0, s.pattern, s.mask);
      break;
    case Signature::MaskedFromW:
      match = maskedMatch(data, w, s.pattern, s.mask);
      break;
    case Signature::Mp4:
      match = mp4Match(data);
      break;
    }
    if (match)
      return s.type;
  }
  for (size_t i = w; i < data.size(); ++i)
    if (isBinaryByte(static_cast<unsigned char>(data[i])))
      return "application/octet-stream";
  return kText;
}

} // namespace staticfiles
