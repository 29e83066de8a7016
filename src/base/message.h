// The message: one compact JSON text, valid UTF-8, without a trailing line feed.
// Made once by the renderer, never changed afterwards, and shared without copying by the
// hub, every client queue that holds it and every writer that sends it.
#pragma once

#include <memory>
#include <string>

namespace base {

using Message = std::shared_ptr<const std::string>;

inline Message newMessage(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

} // namespace base
