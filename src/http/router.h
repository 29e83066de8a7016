// The route table of the gateway's HTTP front and the checks that come before it: the
// asterisk target, the canonical-path redirect and the choice between the "/file" endpoint and
// the "/" handler. Calls only the handlers it holds and handler.h's helpers.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/path.h"

namespace http {

// The redirect answer: status, "Location: target"; for GET and HEAD also
// "Content-Type: text/html; charset=utf-8" and the body
// <a href="TARGET-HTML-ESCAPED">Moved Permanently</a>.\n\n (HEAD counts it, sends none).
void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// True when rawPath is the one segment "file" (after percent-decoding), without a trailing
// "/": "/file" and "/fil%65" are, "/File", "/file/" and "/file/x" are not.
bool isFileRoute(std::string_view rawPath);

struct Router {
  Handler file; // the path "/file"
  Handler root; // every other path, called with the request's decoded path

  // Answers OPTIONS * (200, "Content-Length: 0") and any other "*" target (400; for HTTP/1.1
  // with "Connection: close"), redirects an unclean path with 301, else calls file or root.
  // An unset handler answers with the plain error 404 "404 page not found".
  void serve(ResponseWriter& w, const Request& r) const;
};

} // namespace http
