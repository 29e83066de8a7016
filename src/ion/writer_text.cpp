// The Ion text encoding of the writer. Every top-level value stands on a line of its own, so a
// reader completes a number or a symbol at the line feed without waiting for the next value.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ion/writer.h"

namespace ion {

namespace {

const char* typeName(Type type) {
  switch (type) {
  case Type::kNull:
    return "null";
  case Type::kBool:
    return "bool";
  case Type::kInt:
    return "int";
  case Type::kFloat:
    return "float";
  case Type::kDecimal:
    return "decimal";
  case Type::kTimestamp:
    return "timestamp";
  case Type::kSymbol:
    return "symbol";
  case Type::kString:
    return "string";
  case Type::kClob:
    return "clob";
  case Type::kBlob:
    return "blob";
  case Type::kList:
    return "list";
  case Type::kSexp:
    return "sexp";
  case Type::kStruct:
    return "struct";
  }
  return "null";
}

void hexEscape(std::string& out, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Quoted text between quote characters. Control characters are escaped so that the output
// stays on one line; bytes from 0x80 are copied (UTF-8 text) or escaped (clob, which is ASCII
// only in text).
void quoted(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F || (asciiOnly && c >= 0x80)) {
      hexEscape(out, c);
    } else {
      out += ch;
    }
  }
  out += quote;
}

// An identifier that reads back as the same symbol. Keywords, and anything starting with '$'
// ($ion_1_0 would be a version marker, $12 a symbol ID), are quoted instead.
bool plainIdentifier(std::string_view s) {
  if (s.empty() || s == "null" || s == "true" || s == "false" || s == "nan") {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '$'))) {
      return false;
    }
  }
  return true;
}

void base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) {
      out += kAlphabet[(v >> k) & 63];
    }
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) {
      v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void twoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

} // namespace

void TextWriter::prefix(const Head& head) {
  if (!head.first) {
    if (head.container == Type::kSexp) {
      current_ += ' ';
    } else if (head.container != Type::kNull) {
      current_ += ',';
    }
  }
  if (head.field) {
    symbolText(*head.field);
    current_ += ':';
  }
  for (const Token& a : head.annotations) {
    symbolText(a);
    current_ += "::";
  }
}

void TextWriter::symbolText(const Token& token) {
  if (token.sid >= 0) {
    current_ += '$';
    current_ += std::to_string(token.sid);
  } else if (plainIdentifier(token.text)) {
    current_ += token.text;
  } else {
    quoted(current_, token.text, '\'', false);
  }
}

void TextWriter::emitNull(const Head& head, Type type) {
  prefix(head);
  current_ += "null";
  if (type != Type::kNull) {
    current_ += '.';
    current_ += typeName(type);
  }
}

void TextWriter::emitBool(const Head& head, bool value) {
  prefix(head);
  current_ += value ? "true" : "false";
}

void TextWriter::emitInt(const Head& head, bool negative, std::string_view digits) {
  prefix(head);
  if (negative) {
    current_ += '-';
  }
  current_ += digits;
}

void TextWriter::emitFloat(const Head& head, double value, bool /*is32*/) {
  prefix(head);
  if (std::isnan(value)) {
    current_ += "nan";
    return;
  }
  if (std::isinf(value)) {
    current_ += value > 0 ? "+inf" : "-inf";
    return;
  }
  // The shortest text that reads back as the same double; a float32 was widened exactly
  // before, so its text is the float's own value too. Ion needs an exponent to tell a float
  // from a decimal.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, r.ptr - buf);
  current_ += text;
  if (text.find('e') == std::string_view::npos) {
    current_ += "e0";
  }
}

void TextWriter::emitDecimal(const Head& head, bool negative, std::string_view digits,
                             int32_t exponent) {
  prefix(head);
  if (negative) {
    current_ += '-';
  }
  // 2137 x 10^-2 reads best as 21.37; the places after the point state the exponent. Large
  // exponents keep the d form so the text stays short.
  int64_t places = -static_cast<int64_t>(exponent);
  auto n = static_cast<int64_t>(digits.size());
  if (places <= 0 || places > n + 6) {
    current_ += digits;
    current_ += 'd';
    current_ += std::to_string(exponent);
  } else if (places < n) {
    current_ += digits.substr(0, n - places);
    current_ += '.';
    current_ += digits.substr(n - places);
  } else {
    current_ += "0.";
    current_.append(places - n, '0');
    current_ += digits;
  }
}

void TextWriter::emitTimestamp(const Head& head, const TimestampFields& t) {
  using P = TimestampFields::Precision;
  prefix(head);
  char year[8];
  std::snprintf(year, sizeof year, "%04d", t.year);
  current_ += year;
  if (t.precision == P::kYear) {
    current_ += 'T';
    return;
  }
  current_ += '-';
  twoDigits(current_, t.month);
  if (t.precision == P::kMonth) {
    current_ += 'T';
    return;
  }
  current_ += '-';
  twoDigits(current_, t.day);
  if (t.precision == P::kDay) {
    return;
  }
  current_ += 'T';
  twoDigits(current_, t.hour);
  current_ += ':';
  twoDigits(current_, t.minute);
  if (t.precision == P::kSecond) {
    current_ += ':';
    twoDigits(current_, t.second);
    if (!t.fraction.empty()) {
      current_ += '.';
      current_ += t.fraction;
    }
  }
  if (!t.offsetMinutes) {
    current_ += "-00:00";
  } else if (*t.offsetMinutes == 0) {
    current_ += 'Z';
  } else {
    int off = *t.offsetMinutes;
    current_ += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    twoDigits(current_, off / 60);
    current_ += ':';
    twoDigits(current_, off % 60);
  }
}

void TextWriter::emitSymbol(const Head& head, const Token& symbol) {
  prefix(head);
  symbolText(symbol);
}

void TextWriter::emitText(const Head& head, Type type, std::string_view bytes) {
  prefix(head);
  if (type == Type::kString) {
    quoted(current_, bytes, '"', false);
  } else if (type == Type::kClob) {
    current_ += "{{";
    quoted(current_, bytes, '"', true);
    current_ += "}}";
  } else {
    current_ += "{{";
    base64(current_, bytes);
    current_ += "}}";
  }
}

void TextWriter::emitBegin(const Head& head, Type type) {
  prefix(head);
  current_ += type == Type::kList ? '[' : type == Type::kSexp ? '(' : '{';
}

void TextWriter::emitEnd(Type type) {
  current_ += type == Type::kList ? ']' : type == Type::kSexp ? ')' : '}';
}

void TextWriter::emitTopLevelDone() {
  out_ += current_;
  out_ += '\n';
  current_.clear();
}

void TextWriter::emitVersionMarker() {
  out_ += "$ion_1_0\n";
}

std::string TextWriter::takeOutput(bool /*finishing*/) {
  return std::exchange(out_, {});
}

} // namespace ion
