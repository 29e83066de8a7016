// Conditional requests against a file's modification time: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range. No entity tag is ever sent, so only "*" can
// match one. Calls http's date reader and answer helpers; touches no file.
#pragma once

#include <string_view>
#include <sys/stat.h>

#include "http/handler.h"

namespace staticfiles {

// Sets "Last-Modified" from st unless the time is unknown (zero, or the Unix epoch).
void setLastModified(http::ResponseWriter& w, const struct stat& st);

// The 304 answer: "Content-Type", "Content-Length" and "Content-Encoding" removed, no body.
void writeNotModified(http::ResponseWriter& w);

// True when a GET or HEAD carries a readable "If-Modified-Since" that the modification time is
// not after (the answer is then 304). False for other methods, an absent or unreadable date,
// or an unknown modification time.
bool notModifiedSince(const http::Request& r, const struct stat& st);

// Runs the preconditions in order. Returns true when they answered the request (412 or 304);
// otherwise range is set to the "Range" field to honour ("" when absent or voided by
// "If-Range").
bool checkPreconditions(http::ResponseWriter& w, const http::Request& r, const struct stat& st,
                        std::string_view& range);

} // namespace staticfiles
