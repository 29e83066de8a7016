#include "static/preconditions.h"

#include <ctime>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "http/date.h"
#include "static/answers.h"

namespace staticfiles {
namespace {

// The zero time and the Unix epoch both mean "modification time unknown".
bool isZeroTime(const struct stat& st) {
  constexpr time_t kYearOne = -62135596800;
  return st.st_mtim.tv_nsec == 0 && (st.st_mtim.tv_sec == 0 || st.st_mtim.tv_sec == kYearOne);
}

// tv_sec is the modification time cut to whole seconds (tv_nsec is never negative).
time_t wholeSeconds(const struct stat& st) {
  return st.st_mtim.tv_sec;
}

enum class Cond { None, True, False };

// Entity-tag lists tolerate line ends around their elements as well as blanks.
std::string_view trimSpace(std::string_view s) {
  return base::trim(s, base::kBlanksAndLineEnds);
}

// Reads one entity tag ([W/] DQUOTE *etagc DQUOTE) at the start of s. Returns its length, or 0
// when s does not begin with one.
size_t scanEntityTag(std::string_view s) {
  size_t at = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() < at + 2 || s[at] != '"')
    return 0;
  for (size_t i = at + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"')
      return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80))
      return 0;
  }
  return 0;
}

// An If-Match / If-None-Match list. This server never sends an entity tag, so only "*" can
// match; reading stops at the first element that is not an entity tag.
bool listHasStar(std::string_view list) {
  while (true) {
    list = trimSpace(list);
    if (list.empty())
      return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*')
      return true;
    size_t n = scanEntityTag(list);
    if (n == 0)
      return false;
    list.remove_prefix(n);
  }
}

const std::string_view* field(const http::Request& r, std::string_view name) {
  const std::string_view* v = r.headers.get(name);
  return (v && !v->empty()) ? v : nullptr;
}

// Compares a date field with the modification time; None when the field is absent or
// unreadable or the time unknown. True when the file has not changed since the date.
Cond unmodifiedSince(const http::Request& r, std::string_view name, const struct stat& st) {
  const std::string_view* v = field(r, name);
  if (!v || isZeroTime(st))
    return Cond::None;
  std::optional<time_t> t = http::parseHttpDate(*v);
  if (!t)
    return Cond::None;
  return wholeSeconds(st) <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const http::Request& r, const struct stat& st) {
  if (!isGetOrHead(r))
    return Cond::None;
  switch (unmodifiedSince(r, "If-Modified-Since", st)) {
  case Cond::True:
    return Cond::False; // not modified
  case Cond::False:
    return Cond::True;
  case Cond::None:
    break;
  }
  return Cond::None;
}

} // namespace

void setLastModified(http::ResponseWriter& w, const struct stat& st) {
  if (isZeroTime(st))
    return;
  // The same few files are asked for again and again: the last date written on this thread
  // is kept, so that a repeated time is not formatted again.
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t t = wholeSeconds(st);
  if (cached.empty() || t != cachedAt) {
    cached = http::httpDate(t);
    cachedAt = t;
  }
  w.header().set("Last-Modified", cached);
}

void writeNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(304);
}

bool notModifiedSince(const http::Request& r, const struct stat& st) {
  return checkIfModifiedSince(r, st) == Cond::False;
}

bool checkPreconditions(http::ResponseWriter& w, const http::Request& r, const struct stat& st,
                        std::string_view& range) {
  Cond c = Cond::None;
  if (const std::string_view* im = field(r, "If-Match"))
    c = listHasStar(*im) ? Cond::True : Cond::False;
  if (c == Cond::None)
    c = unmodifiedSince(r, "If-Unmodified-Since", st);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  if (const std::string_view* inm = field(r, "If-None-Match")) {
    if (listHasStar(*inm)) {
      if (isGetOrHead(r))
        writeNotModified(w);
      else
        w.writeHeader(412);
      return true;
    }
  } else if (checkIfModifiedSince(r, st) == Cond::False) {
    writeNotModified(w);
    return true;
  }
  range = {};
  if (const std::string_view* rv = field(r, "Range")) {
    range = *rv;
    const std::string_view* ir = field(r, "If-Range");
    if (ir && isGetOrHead(r)) {
      // An entity tag can never match ours (we send none); a date must equal the
      // modification time to the second; anything else voids the range too.
      std::string_view v = trimSpace(*ir);
      bool keep = false;
      if (scanEntityTag(v) == 0) {
        std::optional<time_t> t = http::parseHttpDate(*ir);
        keep = t && *t == wholeSeconds(st);
      }
      if (!keep)
        range = {};
    }
  }
  return false;
}

} // namespace staticfiles
