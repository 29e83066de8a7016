// The encoding-independent half of the writer: where a value may stand, the checks of every
// argument, and timestamps.
#include "ion/writer.h"

#include <charconv>
#include <chrono>

namespace ion {

namespace {

// Walks the text one encoded character at a time: the lead byte gives the number n of continuation
// bytes and its payload bits, and each continuation byte adds six more bits to cp before the range
// checks below. Bytes below 0x80 are single-byte characters. The empty text is valid.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin an overlong two-byte
    // form. 0xF5 and above are left out because they would start code points past U+10FFFF. Any
    // continuation byte met here, 0x80 to 0xBF, also falls to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes must all lie inside the text. For example, with lead byte 0xE2 at i
    // = 4 in a 6-byte text, 6 - 4 = 2 <= 2, so the character would run past the end and the text
    // fails.
    if (s.size() - i <= n) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Accepts only a non-empty run of ASCII digits; a sign, a space or an empty view all give false.
bool allDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Expects month in 1..12, since it indexes kDays with month - 1; timestampFault checks the month
// before it asks for the day. This is the Gregorian leap rule: 2000 has a 29-day February, 1900
// does not.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Why the fields do not make a timestamp, or empty when they do.
std::string timestampFault(const TimestampFields& t) {
  using P = TimestampFields::Precision;
  if (t.year < 1 || t.year > 9999) {
    return "year out of range";
  }
  // Fields below the precision are not checked. For example, a kYear timestamp may carry any month
  // and day.
  if (t.precision >= P::kMonth && (t.month < 1 || t.month > 12)) {
    return "month out of range";
  }
  if (t.precision >= P::kDay && (t.day < 1 || t.day > daysIn(t.year, t.month))) {
    return "day out of range";
  }
  if (t.precision >= P::kMinute) {
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) {
      return "time out of range";
    }
    // An absent offset is the unknown offset and passes; a known one must stay under a full day,
    // at most 23:59 either way.
    if (t.offsetMinutes && (*t.offsetMinutes < -1439 || *t.offsetMinutes > 1439)) {
      return "offset out of range";
    }
  }
  if (t.precision == P::kSecond && (t.second < 0 || t.second > 59)) {
    return "second out of range";
  }
  // A fraction is accepted only at kSecond precision, and then only as plain digits.
  if (!t.fraction.empty() && (t.precision != P::kSecond || !allDigits(t.fraction))) {
    return "bad fraction";
  }
  // utcFields needs the fields checked above to be valid, which is why this check comes last. For
  // example, 9999-12-31T23:00-02:00 moves to year 10000 at UTC and fails.
  if (t.precision >= P::kMinute && t.offsetMinutes && *t.offsetMinutes != 0) {
    // Binary stores the UTC fields, which must still be a year Ion can hold.
    TimestampFields utc = utcFields(t);
    if (utc.year < 1 || utc.year > 9999) {
      return "instant out of range";
    }
  }
  return {};
}

// Reads exactly n digits at s[pos..]; -1 when they are not there.
int fixedDigits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) {
    return -1;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return -1;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool parseInto(std::string_view s, TimestampFields& t) {
  using P = TimestampFields::Precision;
  // Resetting the offset after the default construction leaves it absent. A text that stops at
  // year, month or day precision therefore carries no offset, and one ending in -00:00 keeps it
  // absent.
  t = TimestampFields{};
  t.offsetMinutes.reset();
  if ((t.year = fixedDigits(s, 0, 4)) < 0) {
    return false;
  }
  // "2024T" is the only year-precision form, and "2024-05T" the only month-precision form. A bare
  // "2024" or "2024-05" fails at the next size check.
  if (s.size() == 5 && s[4] == 'T') {
    t.precision = P::kYear;
    return true;
  }
  if (s.size() < 8 || s[4] != '-' || (t.month = fixedDigits(s, 5, 2)) < 0) {
    return false;
  }
  if (s.size() == 8 && s[7] == 'T') {
    t.precision = P::kMonth;
    return true;
  }
  if (s.size() < 10 || s[7] != '-' || (t.day = fixedDigits(s, 8, 2)) < 0) {
    return false;
  }
  t.precision = P::kDay;
  // "2024-05-01" and "2024-05-01T" both end at day precision.
  if (s.size() == 10 || (s.size() == 11 && s[10] == 'T')) {
    return true;
  }
  // Requiring at least 17 bytes guarantees that s[13] and s[16] can be read. The shortest
  // minute-precision text, "2024-05-01T12:34Z", is exactly 17 bytes.
  if (s[10] != 'T' || s.size() < 17 || (t.hour = fixedDigits(s, 11, 2)) < 0 || s[13] != ':' ||
      (t.minute = fixedDigits(s, 14, 2)) < 0) {
    return false;
  }
  t.precision = P::kMinute;
  size_t pos = 16;
  if (s[pos] == ':') {
    if ((t.second = fixedDigits(s, pos + 1, 2)) < 0) {
      return false;
    }
    t.precision = P::kSecond;
    // pos now points just after the two second digits, at 19. fixedDigits already checked that
    // those bytes exist, so the substr below stays in range.
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        ++pos;
      }
      // A '.' must be followed by at least one digit; "12:34:56.Z" fails here.
      if (pos == start) {
        return false;
      }
      t.fraction = std::string(s.substr(start, pos - start));
    }
  }
  // After the time, only "Z" or an offset of exactly six bytes, "+hh:mm" or "-hh:mm", may follow.
  // Any trailing byte fails.
  std::string_view off = s.substr(pos);
  if (off == "Z") {
    t.offsetMinutes = 0;
    return true;
  }
  int hh, mm;
  if (off.size() != 6 || (off[0] != '+' && off[0] != '-') || (hh = fixedDigits(off, 1, 2)) < 0 ||
      off[3] != ':' || (mm = fixedDigits(off, 4, 2)) < 0 || hh > 23 || mm > 59) {
    return false;
  }
  // -00:00 is Ion's unknown offset; +00:00 is UTC.
  if (off == "-00:00") {
    return true;
  }
  // For example, "+05:30" gives 330 minutes and "-08:00" gives -480.
  t.offsetMinutes = (off[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

} // namespace

TimestampFields utcFields(const TimestampFields& local) {
  using namespace std::chrono;
  TimestampFields utc = local;
  // When the offset is unknown or zero, the fields already stand at UTC. Below minute precision
  // there is no time to move, so the fields come back unchanged.
  int offset = local.offsetMinutes.value_or(0);
  if (local.precision < TimestampFields::Precision::kMinute || offset == 0) {
    return utc;
  }
  sys_days day{year{local.year} / month{static_cast<unsigned>(local.month)} /
               std::chrono::day{static_cast<unsigned>(local.day)}};
  // Only the hour and minute move, because the offset is whole minutes; the seconds and fraction
  // stay as copied. For example, 2024-01-01T00:30 at +01:00 becomes 2023-12-31T23:30, and the date
  // rolls back through floor<days>.
  auto t = day + hours{local.hour} + minutes{local.minute} - minutes{offset};
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss hms{t - d};
  utc.year = static_cast<int>(ymd.year());
  utc.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  utc.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  utc.hour = static_cast<int>(hms.hours().count());
  utc.minute = static_cast<int>(hms.minutes().count());
  return utc;
}

base::Result<TimestampFields> parseTimestamp(std::string_view text) {
  TimestampFields t;
  // A text that does not parse and fields that parse but are out of range both report the same
  // message, which quotes the whole text.
  if (!parseInto(text, t) || !timestampFault(t).empty()) {
    return base::Error{"ion writer: invalid timestamp '" + std::string(text) + "'"};
  }
  return t;
}

void Writer::fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    error_.text = std::move(text);
  }
}

// Every value-writing call goes through this first. Inside a struct, the field name must already
// have been set by fieldName or fieldNameId.
bool Writer::startValue() {
  if (failed_) {
    return false;
  }
  if (!frames_.empty() && frames_.back().type == Type::kStruct && !field_) {
    fail("ion writer: a value in a struct needs a field name");
    return false;
  }
  return true;
}

// Must be called before doneValue, which increments the count that decides first. Begin calls also
// call it before pushing their frame, so a container's head describes where the container itself
// stands.
Writer::Head Writer::head() {
  bool top = frames_.empty();
  return Head{field_ ? &*field_ : nullptr, annotations_,
              top ? topCount_ == 0 : frames_.back().count == 0,
              top ? Type::kNull : frames_.back().type};
}

// The pending field name and annotations belong to the value just completed, so they are cleared
// here. The value is then counted in its container, or at the top level, where the encoding is
// also told that a top-level value is complete.
void Writer::doneValue() {
  field_.reset();
  annotations_.clear();
  if (frames_.empty()) {
    ++topCount_;
    emitTopLevelDone();
  } else {
    ++frames_.back().count;
  }
}

void Writer::writeNull() {
  writeNull(Type::kNull);
}

void Writer::writeNull(Type type) {
  if (startValue()) {
    emitNull(head(), type);
    doneValue();
  }
}

void Writer::writeBool(bool value) {
  if (startValue()) {
    emitBool(head(), value);
    doneValue();
  }
}

void Writer::writeInt(int64_t value) {
  // 24 bytes hold any int64, since the longest, -9223372036854775808, is 20 characters. writeInt
  // then shares the digit path with writeBigInt.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  writeDigits(std::string_view(buf, r.ptr - buf), false, 0, false);
}

void Writer::writeBigInt(std::string_view digits) {
  writeDigits(digits, false, 0, false);
}

void Writer::writeDecimal(std::string_view coefficient, int32_t exponent) {
  writeDigits(coefficient, true, exponent, true);
}

void Writer::writeDigits(std::string_view digits, bool keepNegativeZero, int32_t exponent,
                         bool isDecimal) {
  if (!startValue()) {
    return;
  }
  // Only one leading '-' is allowed. "-" alone and "--5" leave a magnitude that is empty or not
  // all digits, so they fail.
  bool negative = !digits.empty() && digits[0] == '-';
  std::string_view magnitude = digits.substr(negative ? 1 : 0);
  if (!allDigits(magnitude)) {
    fail("ion writer: not a decimal integer: '" + std::string(digits) + "'");
    return;
  }
  // Leading zeros are stripped, and an all-zero magnitude becomes "0". For example, "-007" becomes
  // a negative 7. "-0" becomes a plain 0 for an integer, but stays negative for a decimal.
  size_t lead = magnitude.find_first_not_of('0');
  magnitude = lead == std::string_view::npos ? "0" : magnitude.substr(lead);
  if (magnitude == "0" && !keepNegativeZero) {
    negative = false;
  }
  if (isDecimal) {
    emitDecimal(head(), negative, magnitude, exponent);
  } else {
    emitInt(head(), negative, magnitude);
  }
  doneValue();
}

void Writer::writeFloat(double value) {
  if (startValue()) {
    emitFloat(head(), value, false);
    doneValue();
  }
}

void Writer::writeFloat32(float value) {
  if (startValue()) {
    emitFloat(head(), value, true);
    doneValue();
  }
}

void Writer::writeTimestamp(const TimestampFields& value) {
  if (!startValue()) {
    return;
  }
  if (std::string fault = timestampFault(value); !fault.empty()) {
    fail("ion writer: invalid timestamp: " + fault);
    return;
  }
  TimestampFields t = value;
  // Year, month and day precision carry no offset, so the encoders never see one there.
  if (t.precision < TimestampFields::Precision::kMinute) {
    t.offsetMinutes.reset();
  }
  emitTimestamp(head(), t);
  doneValue();
}

void Writer::writeTimestamp(std::string_view text) {
  // Parsing happens before any context check, so a failed writer returns here. The fields are then
  // checked again by writeTimestamp(fields), along with the context.
  if (failed_) {
    return;
  }
  auto t = parseTimestamp(text);
  if (!t) {
    fail(t.error().text);
    return;
  }
  writeTimestamp(t.value());
}

void Writer::writeSymbol(std::string_view text) {
  if (!startValue()) {
    return;
  }
  if (!validUtf8(text)) {
    fail("ion writer: symbol text is not valid UTF-8");
    return;
  }
  emitSymbol(head(), Token{std::string(text), -1});
  doneValue();
}

void Writer::writeSymbolId(int64_t sid) {
  if (!startValue()) {
    return;
  }
  if (sid < 0) {
    fail("ion writer: negative symbol ID");
    return;
  }
  emitSymbol(head(), Token{{}, sid});
  doneValue();
}

void Writer::writeString(std::string_view utf8) {
  if (!startValue()) {
    return;
  }
  if (!validUtf8(utf8)) {
    fail("ion writer: string is not valid UTF-8");
    return;
  }
  emitText(head(), Type::kString, utf8);
  doneValue();
}

void Writer::writeClob(std::string_view bytes) {
  if (startValue()) {
    emitText(head(), Type::kClob, bytes);
    doneValue();
  }
}

void Writer::writeBlob(std::string_view bytes) {
  if (startValue()) {
    emitText(head(), Type::kBlob, bytes);
    doneValue();
  }
}

// The field name and annotations are cleared only after emitBegin has used them, so they go on the
// container itself. The new frame is counted in its parent only when end() calls doneValue.
void Writer::beginList() {
  if (startValue()) {
    emitBegin(head(), Type::kList);
    field_.reset();
    annotations_.clear();
    frames_.push_back(Frame{Type::kList});
  }
}

void Writer::beginSexp() {
  if (startValue()) {
    emitBegin(head(), Type::kSexp);
    field_.reset();
    annotations_.clear();
    frames_.push_back(Frame{Type::kSexp});
  }
}

void Writer::beginStruct() {
  if (startValue()) {
    emitBegin(head(), Type::kStruct);
    field_.reset();
    annotations_.clear();
    frames_.push_back(Frame{Type::kStruct});
  }
}

// The container is popped before doneValue, so doneValue counts it in its parent, or as a
// completed top-level value.
void Writer::end() {
  if (failed_) {
    return;
  }
  if (frames_.empty()) {
    fail("ion writer: end() with no container open");
    return;
  }
  if (field_ || !annotations_.empty()) {
    fail("ion writer: a field name or annotations without a value");
    return;
  }
  Type type = frames_.back().type;
  frames_.pop_back();
  emitEnd(type);
  doneValue();
}

void Writer::fieldName(std::string_view text) {
  if (failed_) {
    return;
  }
  if (!validUtf8(text)) {
    fail("ion writer: field name is not valid UTF-8");
    return;
  }
  // A name must come before any annotations of its value, and only one name is allowed per value.
  if (frames_.empty() || frames_.back().type != Type::kStruct || field_ || !annotations_.empty()) {
    fail("ion writer: a field name only stands directly in a struct, before a value");
    return;
  }
  field_ = Token{std::string(text), -1};
}

void Writer::fieldNameId(int64_t sid) {
  if (failed_) {
    return;
  }
  if (sid < 0) {
    fail("ion writer: negative symbol ID");
    return;
  }
  if (frames_.empty() || frames_.back().type != Type::kStruct || field_ || !annotations_.empty()) {
    fail("ion writer: a field name only stands directly in a struct, before a value");
    return;
  }
  field_ = Token{{}, sid};
}

void Writer::annotate(std::string_view text) {
  if (failed_) {
    return;
  }
  if (!validUtf8(text)) {
    fail("ion writer: annotation is not valid UTF-8");
    return;
  }
  // Annotations are allowed at any level and stay pending until the next value or container takes
  // them.
  annotations_.push_back(Token{std::string(text), -1});
}

void Writer::annotateId(int64_t sid) {
  if (failed_) {
    return;
  }
  if (sid < 0) {
    fail("ion writer: negative symbol ID");
    return;
  }
  annotations_.push_back(Token{{}, sid});
}

void Writer::writeVersionMarker() {
  if (failed_) {
    return;
  }
  // No field name can be pending at the top level, because fieldName refuses to set one outside a
  // struct.
  if (!frames_.empty() || !annotations_.empty()) {
    fail("ion writer: a version marker only stands between top-level values");
    return;
  }
  emitVersionMarker();
}

// Unlike finish, take does not check for open containers; whatever is incomplete stays in the
// writer.
base::Result<std::string> Writer::take() {
  if (failed_) {
    return error_;
  }
  return takeOutput(false);
}

base::Result<std::string> Writer::finish() {
  // A pending field name always has an open struct, so the frame check also covers it.
  if (!failed_ && (!frames_.empty() || !annotations_.empty())) {
    fail("ion writer: the stream ends inside a value");
  }
  if (failed_) {
    return error_;
  }
  return takeOutput(true);
}

} // namespace ion
