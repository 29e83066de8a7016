/*
 * Settles each request before any handler runs: the asterisk target, a 301 for any path that
 * cleanPath changes, then dispatch to the file or root handler. isFileRoute picks the handler by
 * percent-decoding the single path segment.
 */
#include "http/router.h"

#include "http/html.h"
#include "http/request.h"
#include "http/status.h"

namespace http {

void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  Headers& h = w.header();
  h.set("Location", std::string(target));
  // Only GET and HEAD get a body; other methods get the Location field alone.
  bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody)
    h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // HEAD gets the same fields as GET, Content-Length included: the layer counts the body and
  // sends none of it.
  if (withBody)
    w.write("<a href=\"" + htmlEscape(target) + "\">" + std::string(statusText(status)) +
            "</a>.\n\n");
}

bool isFileRoute(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/')
    return false;
  std::string_view segment = rawPath.substr(1);
  // Any further slash, even a trailing one, rules out the file route.
  if (segment.find('/') != std::string_view::npos)
    return false;
  // A segment that fails to decode gives nullopt and falls to root.
  std::optional<std::string> decoded = percentDecode(segment);
  return decoded && *decoded == "file";
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.header().set("Content-Length", "0");
      w.writeHeader(200);
      return;
    }
    if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1))
      w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string clean = cleanPath(r.rawPath);
  if (clean != r.rawPath) {
    // The query is kept: clean "/b" with query "x=1" redirects to "/b?x=1".
    if (!r.query.empty()) {
      clean.push_back('?');
      clean.append(r.query);
    }
    redirect(w, r, clean, 301);
    return;
  }
  const Handler& h = isFileRoute(r.rawPath) ? file : root;
  // An unset handler tests false and gets a 404.
  if (!h) {
    plainError(w, 404, "404 page not found");
    return;
  }
  h(w, r);
}

} // namespace http
