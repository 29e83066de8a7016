// Finding a word in comma-separated header lists ("Connection: keep-alive, Upgrade"), the one
// reader that the HTTP layer and the WebSocket handshake share. Pure text work over views;
// calls only base/ascii.h.
#pragma once

#include <span>
#include <string_view>

#include "base/ascii.h"

namespace base {

// How the elements of a list are read.
enum class ListForm {
  // Each element, trimmed of spaces and tabs, is compared whole with the word; an element of
  // any other shape simply does not match and the next element is read.
  lenient,
  // Each element must be optional spaces and tabs, one token, optional spaces and tabs. The
  // first element of another shape (empty, a quoted string, a ";" parameter, two words) ends
  // the reading of its occurrence; the next occurrence is still read.
  strict,
};

// True when an element of one of the occurrences equals word, ASCII letters compared without
// regard to case. No occurrences, or only empty ones: false.
bool listHasToken(std::span<const std::string_view> occurrences, std::string_view word,
                  ListForm form);

} // namespace base
