// HTTP dates in UTC, written with gmtime_r and read field by field with a small scanner.
#include "http/date.h"

#include <array>
#include <cstdio>

namespace http {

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
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Outside four digits the printf form decides the width and the sign.
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDayNames[static_cast<size_t>(tm.tm_wday)].data(), tm.tm_mday,
                          kMonthNames[static_cast<size_t>(tm.tm_mon)].data(), year, tm.tm_hour,
                          tm.tm_min, tm.tm_sec);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Every file answered carries one (Last-Modified): written digit by digit, it costs a
  // fraction of a formatted print.
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  auto two = [&out](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDayNames[static_cast<size_t>(tm.tm_wday)]);
  two(5, tm.tm_mday);
  out.replace(8, 3, kMonthNames[static_cast<size_t>(tm.tm_mon)]);
  two(12, year / 100);
  two(14, year % 100);
  two(17, tm.tm_hour);
  two(20, tm.tm_min);
  two(23, tm.tm_sec);
  return out;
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
