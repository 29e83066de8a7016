// Sending a regular file: its content type (by extension, else sniffed), byte ranges, and the
// multipart/byteranges body of several ranges. Calls http's answer interface and the content
// type and range readers; reads the file only to sniff it.
#pragma once

#include <string_view>
#include <sys/stat.h>

#include "http/handler.h"

namespace staticfiles {

// Answers r with the regular file open on fd (named fileName, examined as st): the
// preconditions first, then 200 with the whole file, 206 with one range or a multipart body,
// or 416 for a "Range" that cannot be served. fd must stay open until w has sent the body.
void serveContent(http::ResponseWriter& w, const http::Request& r, int fd,
                  std::string_view fileName, const struct stat& st);

} // namespace staticfiles
