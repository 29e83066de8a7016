// The static file handler: answers every request that is not for the WebSocket endpoint from
// the files under a root directory (redirects, index pages, listings, content types,
// conditional requests, byte ranges). It calls the HTTP layer's answer helpers (http/handler.h)
// and base's log; it keeps no state between requests apart from the content-type table.
#pragma once

#include <string>

#include "http/handler.h"

namespace staticfiles {

// Answers request r from the tree under root (relative paths are taken from the working
// directory, looked up afresh on every call). r.path is the percent-decoded path and begins with
// "/". No request reaches a file outside root except through a symbolic link inside the tree.
// Every outcome is an answer on w: the file (200/206), a redirect (301), 304, 412, 416, or a
// plain error answer (403, 404, 500); entries that are neither regular files nor directories
// (FIFOs, devices, sockets) are answered 404 without being read. Only an unreadable directory
// is logged. Never takes the connection over.
void serveStatic(http::ResponseWriter& w, const http::Request& r, const std::string& root);

} // namespace staticfiles
