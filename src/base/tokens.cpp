/*
 * Searches comma-separated header values for a word, ignoring ASCII case. listHasToken skips empty
 * occurrences, reads each other one with the lenient or strict reader, and returns true at the
 * first match.
 */
#include "base/tokens.h"

namespace base {

namespace {

bool lenientHas(std::string_view v, std::string_view word) {
  for (;;) {
    size_t comma = v.find(',');
    if (equalFoldAscii(trim(v.substr(0, comma), kBlanks), word))
      return true;
    if (comma == std::string_view::npos)
      return false;
    v.remove_prefix(comma + 1);
  }
}

bool strictHas(std::string_view v, std::string_view word) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      ++i;
  };
  for (;;) {
    skipBlanks();
    size_t start = i;
    while (i < v.size() && isTokenChar(v[i]))
      ++i;
    std::string_view token = v.substr(start, i - start);
    skipBlanks();
    // An empty token, or a character other than a comma after it, ends this occurrence. For
    // example, in "a b, close" the token "a" is followed by "b", so "close" is never reached.
    if (token.empty() || (i < v.size() && v[i] != ','))
      return false;
    if (equalFoldAscii(token, word))
      return true;
    if (i == v.size())
      return false;
    ++i; // the comma
  }
}

} // namespace

bool listHasToken(std::span<const std::string_view> occurrences, std::string_view word,
                  ListForm form) {
  for (std::string_view v : occurrences) {
    if (v.empty())
      continue;
    if (form == ListForm::strict ? strictHas(v, word) : lenientHas(v, word))
      return true;
  }
  return false;
}

} // namespace base
