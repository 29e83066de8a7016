// Lexical path cleaning, shared by the router's canonical-path redirect and the static file
// handler's mapping into its root. Pure text work; calls nothing.
#pragma once

#include <string>
#include <string_view>

namespace http {

enum class TrailingSlash { keep, drop };

// The lexically clean form of a path: "" becomes "/"; a missing leading "/" is added; "."
// segments go; ".." removes the segment before it and never climbs above the root; runs of
// "/" become one. A trailing "/" is kept (keep) or removed (drop); the root stays "/" either
// way. Every other byte, NUL, "%" and "\" included, is kept as it is, so a clean path is
// returned unchanged.
std::string cleanPath(std::string_view path, TrailingSlash trailing = TrailingSlash::keep);

} // namespace http
