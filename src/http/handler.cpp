// The request-handler vocabulary: header lists, reason phrases, the plain error answer, HTML
// escaping and HTTP dates. Pure functions; nothing here touches a socket.
#include "http/handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"

namespace http {

void Headers::add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // The first occurrence keeps its place, so a field replaced by a handler does not move in
  // the answer relative to the fields around it.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    return base::equalFoldAscii(f.name, name);
  });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  std::string_view kept = first->name;
  size_t keptIndex = static_cast<size_t>(first - fields_.begin());
  size_t out = keptIndex + 1;
  for (size_t i = keptIndex + 1; i < fields_.size(); ++i) {
    if (base::equalFoldAscii(fields_[i].name, kept))
      continue;
    if (out != i)
      fields_[out] = std::move(fields_[i]);
    ++out;
  }
  fields_.resize(out);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return base::equalFoldAscii(f.name, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const HeaderField& f : fields_)
    if (base::equalFoldAscii(f.name, name))
      return &f.value;
  return nullptr;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_)
    if (base::equalFoldAscii(f.name, name))
      out.push_back(f.value);
  return out;
}

bool ResponseWriter::sendMultipart(int fd, const MultipartPlan& plan) {
  for (size_t i = 0; i < plan.ranges.size(); ++i)
    if (!write(multipartPartHead(plan, i)) ||
        !sendFile(fd, plan.ranges[i].start, static_cast<size_t>(plan.ranges[i].count)))
      return false;
  return write(multipartEnd(plan));
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Requested Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 425:
    return "Too Early";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out.append("&amp;");
      break;
    case '<':
      out.append("&lt;");
      break;
    case '>':
      out.append("&gt;");
      break;
    case '"':
      out.append("&#34;");
      break;
    case '\'':
      out.append("&#39;");
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; each reader consumes exactly its piece or reports failure.
struct DateScanner {
  std::string_view s;
  size_t i = 0;

  bool literal(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit)
      return false;
    i += lit.size();
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    if (i + static_cast<size_t>(n) > s.size())
      return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9')
        return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    out = v;
    return true;
  }
  template <size_t N> bool name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t k = 0; k < N; ++k)
      if (literal(names[k])) {
        out = static_cast<int>(k);
        return true;
      }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool done() const { return i == s.size(); }
};

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::optional<time_t> assemble(int year, int month, int day, int h, int m, int sec) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int monthDays = kDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
  if (day < 1 || day > monthDays || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  return timegm(&t);
}

} // namespace

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDayNames[static_cast<size_t>(tm.tm_wday)].data(), tm.tm_mday,
                        kMonthNames[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  int wday, day, month, year, h, m, sec;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    DateScanner d{text};
    if (d.name(kDayNames, wday) && d.literal(", ") && d.digits(2, day) && d.literal(" ") &&
        d.name(kMonthNames, month) && d.literal(" ") && d.digits(4, year) && d.literal(" ") &&
        d.clock(h, m, sec) && d.literal(" GMT") && d.done())
      return assemble(year, month, day, h, m, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  {
    DateScanner d{text};
    if (d.name(kLongDayNames, wday) && d.literal(", ") && d.digits(2, day) && d.literal("-") &&
        d.name(kMonthNames, month) && d.literal("-") && d.digits(2, year) && d.literal(" ") &&
        d.clock(h, m, sec) && d.literal(" GMT") && d.done()) {
      // A two-digit year that would lie more than 50 years ahead means the most recent past
      // year with those digits.
      time_t now = time(nullptr);
      struct tm nowTm {};
      gmtime_r(&now, &nowTm);
      int thisYear = nowTm.tm_year + 1900;
      int full = thisYear - thisYear % 100 + year;
      if (full > thisYear + 50)
        full -= 100;
      return assemble(full, month, day, h, m, sec);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a space or written with two digits).
  {
    DateScanner d{text};
    if (d.name(kDayNames, wday) && d.literal(" ") && d.name(kMonthNames, month) && d.literal(" ")) {
      bool dayOk = d.literal(" ") ? d.digits(1, day) : d.digits(2, day);
      if (dayOk && d.literal(" ") && d.clock(h, m, sec) && d.literal(" ") && d.digits(4, year) &&
          d.done())
        return assemble(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

} // namespace http
