// ASCII helpers for protocol text (header names, tokens, extensions, lists): case folding,
// the token character class and trimming. Only ASCII bytes are classified; every other byte
// is compared exactly, whatever the locale. Calls nothing.
#pragma once

#include <string_view>

namespace base {

constexpr char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal with ASCII letters compared without regard to case.
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Names are nearly always spelled alike on both sides, so equal bytes are let through
    // first; bytes that differ only in bit 0x20 are the same letter in the other case.
    if (a[i] == b[i])
      continue;
    char lower = static_cast<char>(a[i] | 0x20);
    if ((a[i] ^ b[i]) != 0x20 || lower < 'a' || lower > 'z')
      return false;
  }
  return true;
}

namespace detail {
constexpr bool tokenCharSlow(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  for (char p : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(p))
      return true;
  return false;
}
struct TokenTable {
  bool is[256];
};
constexpr TokenTable makeTokenTable() {
  TokenTable t{};
  for (int c = 0; c < 256; ++c)
    t.is[c] = tokenCharSlow(static_cast<unsigned char>(c));
  return t;
}
// Every byte of every method and header name is classified: a lookup per byte.
inline constexpr TokenTable kTokenTable = makeTokenTable();
} // namespace detail

// A token character of RFC 9110: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
constexpr bool isTokenChar(char ch) {
  return detail::kTokenTable.is[static_cast<unsigned char>(ch)];
}

// One or more token characters; empty is not a token.
constexpr bool isToken(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!isTokenChar(c))
      return false;
  return true;
}

// The white-space sets that protocol texts trim. Each caller names the one its grammar uses;
// they differ on purpose and must not be merged.
// Spaces and tabs: optional white space around header values and list elements.
inline constexpr std::string_view kBlanks = " \t";
// Spaces, tabs, CR and LF: what range and precondition lists tolerate around elements.
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";
// Spaces, tabs, CR, LF and form feed: the white space of MIME type texts.
inline constexpr std::string_view kMimeSpace = " \t\r\n\f";

// True when c is one of the bytes of set.
constexpr bool inSet(char c, std::string_view set) {
  for (char m : set)
    if (m == c)
      return true;
  return false;
}

// s without the bytes of set at either end. Empty s (or s made only of them) gives "".
// Each end is looked at byte by byte: the sets are a few bytes long and most texts have no
// white space to trim, so two byte tests are all the usual call costs.
constexpr std::string_view trim(std::string_view s, std::string_view set) {
  size_t first = 0;
  size_t end = s.size();
  while (first < end && inSet(s[first], set))
    ++first;
  while (end > first && inSet(s[end - 1], set))
    --end;
  return s.substr(first, end - first);
}

} // namespace base
