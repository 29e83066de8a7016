// The directory listing: an HTML page with one link per entry, in byte order of the names,
// directories marked with "/". Reads the directory; logs a directory that cannot be read.
#pragma once

#include <string>
#include <sys/stat.h>

#include "http/handler.h"

namespace staticfiles {

// Answers r with the listing of the directory open on dirFd (examined as st, at path for
// error texts): 304 when "If-Modified-Since" allows, 500 "Error reading directory" (logged as
// "http: error reading directory: TEXT") when it cannot be read, else 200 with the page and
// its "Content-Length". A dirFd opened with w.openFile() is taken back from the answer and
// closed once read; any other stays the caller's.
void listDirectory(http::ResponseWriter& w, const http::Request& r, int dirFd,
                   const struct stat& st, const std::string& path);

} // namespace staticfiles
