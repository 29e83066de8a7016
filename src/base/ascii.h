// ASCII case folding for protocol text (header names, tokens, extensions): only A-Z change,
// every other byte is compared exactly, whatever the locale.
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
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  return true;
}

} // namespace base
