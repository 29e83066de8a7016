// The Ion 1.0 text reader: a hand-written scanner working directly in the ByteSource's buffer,
// one pass per value, with an explicit stack of open containers. Every scalar is scanned,
// checked and converted inside next(), so the read* accessors only copy.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ion/text_reader.h"

namespace ion {

namespace {

using text::is;
using text::kEnd;
using text::Lit;

constexpr bool isLong(Lit k) {
  return k == Lit::kLongString || k == Lit::kLongClob;
}
constexpr bool isClob(Lit k) {
  return k == Lit::kShortClob || k == Lit::kLongClob;
}

// plain[k][b]: byte b stands for itself in a literal of kind k, with no further look.
constexpr std::array<std::array<bool, 256>, 5> makePlain() {
  std::array<std::array<bool, 256>, 5> t{};
  for (int k = 0; k < 5; ++k) {
    Lit kind = static_cast<Lit>(k);
    for (int b = 0x20; b < 256; ++b)
      t[k][b] = !(isClob(kind) && b >= 0x80);
    t[k]['\\'] = false;
    t[k]['\t'] = t[k]['\v'] = t[k]['\f'] = true;
    if (isLong(kind)) {
      t[k]['\''] = false;
      t[k]['\n'] = true;
    } else {
      t[k][kind == Lit::kQuotedSymbol ? '\'' : '"'] = false;
    }
  }
  return t;
}
constexpr auto kPlain = makePlain();

struct TypeName {
  std::string_view name;
  Type type;
};
constexpr TypeName kNullTypes[] = {
    {"null", Type::kNull},     {"bool", Type::kBool},       {"int", Type::kInt},
    {"float", Type::kFloat},   {"decimal", Type::kDecimal}, {"timestamp", Type::kTimestamp},
    {"symbol", Type::kSymbol}, {"string", Type::kString},   {"clob", Type::kClob},
    {"blob", Type::kBlob},     {"list", Type::kList},       {"sexp", Type::kSexp},
    {"struct", Type::kStruct},
};

int base64Value(int c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// True for the words that are values when unquoted and so cannot name a field or annotate.
bool isKeywordText(std::string_view w) {
  switch (w.size()) {
  case 3:
    return w == "nan";
  case 4:
    return w == "null" || w == "true";
  case 5:
    return w == "false";
  default:
    return false;
  }
}
inline bool isKeyword(std::string_view w) {
  // Every keyword has three to five letters, the first n, t or f: most words fail that first.
  return w.size() - 3 <= 2 && (w[0] == 'n' || w[0] == 't' || w[0] == 'f') && isKeywordText(w);
}

// Replaces out with the n bytes at p. clear() and append() skip the overlap checks and the
// tail moves of the general replace that assign() goes through, which cost more than the copy
// of a short word.
void setText(std::string& out, const uint8_t* p, size_t n) {
  out.clear();
  out.append(reinterpret_cast<const char*>(p), n);
}

// Parses "$" followed by decimal digits that fit int64; -1 for anything else.
int64_t symbolIdDigits(std::string_view s);
inline __attribute__((always_inline)) int64_t symbolIdOf(std::string_view s) {
  if (s.size() < 2 || s[0] != '$')
    return -1;
  return symbolIdDigits(s);
}
int64_t symbolIdDigits(std::string_view s) {
  int64_t v = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return -1;
    int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10)
      return -1; // beyond int64: an ordinary identifier
    v = v * 10 + d;
  }
  return v;
}

// True for "$ion_" digits "_" digits: a version marker's form; major/minor returned as text.
bool versionMarkerForm(std::string_view s, std::string_view& major, std::string_view& minor) {
  if (s.substr(0, 5) != "$ion_")
    return false;
  s.remove_prefix(5);
  size_t u = s.find('_');
  if (u == 0 || u == std::string_view::npos || u + 1 == s.size())
    return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != u && (s[i] < '0' || s[i] > '9'))
      return false;
  major = s.substr(0, u);
  minor = s.substr(u + 1);
  return true;
}

} // namespace

bool TextReader::tooManyValues() {
  return fail("ion: more than " + std::to_string(kMaxValueCount) + " values in one value" +
              at(pos()));
}

int TextReader::skipWsSlow() {
  for (;;) {
    // Locals, not members: the compiler may then keep the position in a register although
    // the buffer's bytes could alias the reader's fields.
    size_t i = cur_;
    const uint8_t* b = buf_;
    const size_t lim = lim_;
    while (text::kCharClass[b[i]] & text::kWs) // stops at the 0 after the buffer at the latest
      ++i;
    cur_ = i;
    if (i < lim && b[i] != '/')
      return b[i];
    int c = peek();
    if (c == kEnd)
      return kEnd;
    if (is(c, text::kWs))
      continue;
    if (c != '/')
      return c;
    int d = peekAt(1);
    if (d == '/') {
      cur_ += 2;
      for (;;) {
        while (cur_ < lim_ && buf_[cur_] != '\n' && buf_[cur_] != '\r')
          ++cur_;
        int e = peek();
        if (e == kEnd)
          return kEnd; // a line comment may end the stream
        if (e == '\n' || e == '\r')
          break;
      }
    } else if (d == '*') {
      cur_ += 2;
      for (;;) {
        while (cur_ < lim_ && buf_[cur_] != '*')
          ++cur_;
        int e = peek();
        if (e == kEnd) {
          failEnd();
          return kEnd;
        }
        // The scan may have stopped at the buffer's end rather than at a '*': go on scanning
        // the bytes just read.
        if (e != '*')
          continue;
        if (peekAt(1) == '/') {
          cur_ += 2;
          break;
        }
        if (failed_)
          return kEnd;
        ++cur_;
      }
    } else {
      return c;
    }
  }
}

void TextReader::scanRun(std::string& out, uint8_t cls) {
  for (;;) {
    size_t i = cur_;
    const uint8_t* b = buf_;
    const size_t lim = lim_;
    while (text::kCharClass[b[i]] & cls) // stops at the 0 after the buffer at the latest
      ++i;
    out.append(reinterpret_cast<const char*>(b + cur_), i - cur_);
    cur_ = i;
    if (i < lim || !is(peek(), cls))
      return;
  }
}

bool TextReader::nextTop() {
  for (;;) {
    if (containerPending_ && !skipPendingContainer())
      return false;
    haveValue_ = false;
    inValue_ = false;
    int c = skipWs();
    if (failed_)
      return false;
    if (c == kEnd) {
      ended_ = true;
      return false;
    }
    inValue_ = true;
    valueStart_ = pos();
    valueCount_ = 1;
    uint64_t start = pos();
    if (!readValue(c, Type::kNull))
      return false;
    if (!annotated_ && type_ == Type::kSymbol && !isNull_ && symHasText_) {
      std::string_view major, minor;
      if (symbolForm_ && versionMarkerForm(str_, major, minor)) {
        if (major != "1" || minor != "0")
          return fail("ion: unsupported version " + std::string(major) + "." + std::string(minor) +
                      at(start));
        table_ = SymbolTable();
        continue;
      }
      // '$ion_1_0', $2 and the like have the marker's text but not its form: no-ops.
      if (str_ == "$ion_1_0")
        continue;
    }
    if (firstAnnotationIsLst_ && type_ == Type::kStruct) {
      auto table = readLocalSymbolTable(*this, table_);
      if (!table.ok())
        return fail(table.error().text);
      table_ = std::move(table.value());
      continue;
    }
    return true;
  }
}

bool TextReader::readFieldName(int c) {
  // Most names are identifiers that lie whole in the buffer, are no keyword and no $n: those
  // take this short path, which leaves them there as a view, and every other name (and every
  // failure) the general one.
  if (text::is(c, text::kIdStart)) {
    size_t i = identifierEnd();
    std::string_view name(reinterpret_cast<const char*>(buf_ + cur_), i - cur_);
    if (i < lim_ && !isKeyword(name) && symbolIdOf(name) < 0) {
      nameText_ = name;
      nameInBuffer_ = true;
      cur_ = i;
      return true;
    }
  }
  return readFieldNameGeneral(c);
}

void TextReader::keepFieldName() const {
  field_.quoted = false;
  field_.sid = findSid(nameText_);
  if (!field_.text)
    field_.text.emplace();
  setText(*field_.text, reinterpret_cast<const uint8_t*>(nameText_.data()), nameText_.size());
  nameInBuffer_ = false;
}

bool TextReader::readFieldNameGeneral(int c) {
  nameInBuffer_ = false;
  uint64_t start = pos();
  field_.quoted = false;
  field_.sid = -1;
  if (!field_.text)
    field_.text.emplace();
  std::string& name = *field_.text;
  name.clear();
  if (c == '"') {
    ++cur_;
    field_.quoted = true;
    return readLiteral(Lit::kShortString, name);
  }
  if (c == '\'') {
    field_.quoted = true;
    if (peekAt(1) == '\'' && peekAt(2) == '\'')
      return readStrings(Lit::kLongString, name);
    ++cur_;
    return readLiteral(Lit::kQuotedSymbol, name);
  }
  if (is(c, text::kIdStart)) {
    size_t i = identifierEnd();
    if (i < lim_) {
      setText(name, buf_ + cur_, i - cur_);
      cur_ = i;
    } else {
      scanRun(name, text::kIdChar);
    }
    if (isKeyword(name))
      return failSyntax("unquoted keyword '" + name + "' as field name", start);
    int64_t sid = symbolIdOf(name);
    if (sid >= 0) {
      bool hasText;
      if (!resolve(sid, name, hasText))
        return false;
      if (!hasText)
        field_.text.reset();
      field_.sid = sid;
      return true;
    }
    field_.sid = findSid(name);
    return true;
  }
  if (is(c, text::kDigit) || c == '-' || c == '+') {
    // The token as far as it could be a number; a ':' after it is the field's colon.
    tok_.clear();
    for (int d = peek(); is(d, text::kNumChar) && d != ':'; d = peek()) {
      tok_.push_back(static_cast<char>(d));
      ++cur_;
    }
    if (failed_)
      return false;
    return fail("ion: unexpected token '" + tok_ + "'" + at(start));
  }
  return failRune();
}

bool TextReader::resolve(int64_t sid, std::string& text, bool& hasText) {
  SymbolTable::Lookup l = table_.lookup(sid);
  if (!l.found)
    return fail("ion: Symbol token not found for SID '" + std::to_string(sid) +
                "' in symbol table " + table_.toIonText());
  hasText = l.text.has_value();
  if (hasText)
    text.assign(*l.text);
  else
    text.clear();
  return true;
}

bool TextReader::annotationFollows(bool& yes) {
  yes = false;
  int c = skipWs();
  if (failed_)
    return false;
  if (c == ':' && peekAt(1) == ':') {
    cur_ += 2;
    yes = true;
  }
  return !failed_;
}

// Each annotation read sends the loop round again for the value it annotates.
bool TextReader::readOtherValue(int c, Type context) {
  for (;;) {
    bool annotation = false;
    bool ok;
    switch (c) {
    case '"':
      ok = readShortString();
      break;
    case '\'':
      ok = readQuotedValue(annotation);
      break;
    case '{':
    case '[':
    case '(':
      ok = readContainerOrLob(c);
      break;
    default:
      ok = readUnquotedValue(c, context == Type::kSexp, annotation);
      break;
    }
    if (!ok || !annotation)
      return ok;
    // An annotation was read: the value follows.
    c = skipWs();
    if (failed_)
      return false;
    if (c == kEnd)
      return failEnd();
  }
}

bool TextReader::readShortString() {
  ++cur_;
  str_.clear();
  if (!readLiteral(Lit::kShortString, str_))
    return false;
  setScalar(Type::kString);
  return true;
}

// At a single quote: a long string ('''...'''), or a quoted symbol that is either the value
// or, when "::" follows, an annotation of the value after it.
bool TextReader::readQuotedValue(bool& annotation) {
  if (peekAt(1) == '\'' && peekAt(2) == '\'') {
    str_.clear();
    if (!readStrings(Lit::kLongString, str_))
      return false;
    setScalar(Type::kString);
    return true;
  }
  ++cur_;
  str_.clear();
  if (!readLiteral(Lit::kQuotedSymbol, str_))
    return false;
  if (!annotationFollows(annotation))
    return false;
  if (annotation) {
    if (!annotated_)
      firstAnnotationIsLst_ = str_ == "$ion_symbol_table";
    annotated_ = true;
    return true;
  }
  setScalar(Type::kSymbol);
  symHasText_ = true;
  symSid_ = -1;
  return true;
}

// At an opening bracket; "{{" opens a blob or clob instead of a struct.
bool TextReader::readContainerOrLob(int c) {
  if (c == '{' && peekAt(1) == '{')
    return readLob();
  ++cur_;
  setScalar(c == '{' ? Type::kStruct : c == '[' ? Type::kList : Type::kSexp);
  containerPending_ = true;
  return true;
}

// A value that opens with no quote or bracket: a number, a signed infinity, an identifier
// (a keyword, a symbol or an annotation), an operator symbol (in an s-expression only), or a
// character that starts no value.
bool TextReader::readUnquotedValue(int c, bool inSexp, bool& annotation) {
  if (is(c, text::kDigit))
    return readNumber();
  if (c == '-' && is(peekAt(1), text::kDigit))
    return readNumber();
  if ((c == '-' || c == '+') && peekAt(1) == 'i' && peekAt(2) == 'n' && peekAt(3) == 'f' &&
      !is(peekAt(4), text::kIdChar)) {
    if (failed_)
      return false;
    cur_ += 4;
    setScalar(Type::kFloat);
    float_ = c == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (failed_)
    return false;
  if (is(c, text::kIdStart))
    return readIdentifierValue(annotation);
  if (is(c, text::kOperator))
    return readOperatorSymbol(inSexp);
  if (c == kEnd)
    return failEnd();
  return failRune();
}

// A run of operator characters, which is a symbol inside an s-expression and starts no value
// anywhere else; it may not annotate.
bool TextReader::readOperatorSymbol(bool inSexp) {
  uint64_t start = pos();
  tok_.clear();
  // An operator run stops where a comment starts.
  for (;;) {
    int d = peek();
    if (!is(d, text::kOperator))
      break;
    if (d == '/') {
      int e = peekAt(1);
      if (e == '/' || e == '*')
        break;
    }
    tok_.push_back(static_cast<char>(d));
    ++cur_;
  }
  if (failed_)
    return false;
  if (tok_.empty()) // a lone comment start, cannot happen after skipWs
    return failRune();
  bool annotation;
  if (!annotationFollows(annotation))
    return false;
  if (annotation)
    return failSyntax(
        "operator symbol '" + tok_ + "' used as an annotation must be enclosed in quotes", start);
  if (!inSexp)
    return fail("ion: unexpected rune " +
                text::quoteRune(reinterpret_cast<const uint8_t*>(tok_.data()), 1) + at(start));
  str_.assign(tok_);
  setScalar(Type::kSymbol);
  symHasText_ = true;
  symSid_ = findSid(str_);
  return true;
}

bool TextReader::readIdentifierValue(bool& annotation) {
  annotation = false;
  uint64_t start = pos();
  // The word where it stands when it ends inside the buffer, else gathered into tok_. It is
  // used before anything else is read: a refill moves the buffer's bytes.
  std::string_view w;
  size_t i = identifierEnd();
  if (i < lim_) {
    w = std::string_view(reinterpret_cast<const char*>(buf_ + cur_), i - cur_);
    cur_ = i;
  } else {
    tok_.clear();
    scanRun(tok_, text::kIdChar);
    if (failed_)
      return false;
    w = tok_;
  }
  // A keyword as written, for the failure text when it is used as an annotation.
  std::string_view keyword;
  if (!isKeyword(w)) {
    // An ordinary symbol: its text is kept before anything more is read.
    setText(str_, reinterpret_cast<const uint8_t*>(w.data()), w.size());
  } else if (w == "null") {
    keyword = "null";
    Type t = Type::kNull;
    if (peek() == '.') {
      ++cur_;
      std::string typeName;
      scanRun(typeName, text::kIdChar);
      if (failed_)
        return false;
      bool found = false;
      for (const auto& tn : kNullTypes)
        if (tn.name == typeName) {
          t = tn.type;
          found = true;
        }
      if (!found)
        return failSyntax("invalid symbol null." + typeName, start);
      tok_ = "null." + typeName;
      keyword = tok_;
    }
    setScalar(t);
    isNull_ = true;
  } else if (w[0] == 't' || w[0] == 'f') {
    keyword = w[0] == 't' ? "true" : "false";
    setScalar(Type::kBool);
    bool_ = w[0] == 't';
  } else {
    keyword = "nan";
    setScalar(Type::kFloat);
    float_ = std::numeric_limits<double>::quiet_NaN();
  }
  if (!annotationFollows(annotation))
    return false;
  if (!keyword.empty()) {
    if (annotation)
      return failSyntax("unquoted keyword '" + std::string(keyword) + "' as annotation", start);
    return true;
  }
  int64_t sid = symbolIdOf(str_);
  if (annotation) {
    bool hasText = true;
    if (sid >= 0) {
      if (!resolve(sid, annot_, hasText))
        return false;
    } else {
      annot_.assign(str_);
    }
    if (!annotated_)
      firstAnnotationIsLst_ = hasText && annot_ == "$ion_symbol_table";
    annotated_ = true;
    return true;
  }
  setScalar(Type::kSymbol);
  if (sid >= 0) {
    symSid_ = sid;
    return resolve(sid, str_, symHasText_);
  }
  symHasText_ = true;
  symSid_ = findSid(str_);
  symbolForm_ = true;
  return true;
}

bool TextReader::readNumber() {
  // The common shapes, when they end inside the buffer before a character that plainly ends
  // a number ('/' needs a second look, left to the general path), in one pass.
  const char* p = reinterpret_cast<const char*>(buf_ + cur_);
  // Four digits and a '-' (a date) make none of those shapes: they are not tried then. The
  // 0 after the buffer stops the look before it could pass the buffer's end.
  const bool date = text::isDecimalDigit(p[0]) && text::isDecimalDigit(p[1]) &&
                    text::isDecimalDigit(p[2]) && text::isDecimalDigit(p[3]) && p[4] == '-';
  if (text::CommonNumber cn =
          date ? text::CommonNumber{} : text::scanCommonShape<false>(p, nullptr);
      cn.length != 0) {
    size_t i = cur_ + cn.length;
    uint8_t next = buf_[i]; // the 0 after the buffer when i == lim_
    if (i < lim_ &&
        (text::kCharClass[next] & (text::kNumChar | text::kNumStop)) == text::kNumStop &&
        next != '/' &&
        text::setCommonNumber(cn, std::string_view(p, cn.length), int_, dec_, float_)) {
      cur_ = i;
      setScalar(cn.kind == text::NumberKind::kInt       ? Type::kInt
                : cn.kind == text::NumberKind::kDecimal ? Type::kDecimal
                                                        : Type::kFloat);
      return true;
    }
  }
  // A timestamp of the common full form is taken the same way, without scanning its token
  // first and checking it again afterwards.
  if (size_t n = text::commonTimestampLength(p, reinterpret_cast<const char*>(buf_ + lim_))) {
    size_t i = cur_ + n;
    uint8_t next = buf_[i];
    if (i < lim_ &&
        (text::kCharClass[next] & (text::kNumChar | text::kNumStop)) == text::kNumStop &&
        next != '/') {
      cur_ = i;
      setScalar(Type::kTimestamp);
      return true;
    }
  }
  uint64_t start = pos();
  // Mostly the token and what decides its end (the next character, two after a '/') are in
  // the buffer already: the token is then read where it stands. Otherwise it is gathered
  // through the refills into tok_.
  std::string_view tok;
  int c;
  size_t i = cur_;
  while (text::kCharClass[buf_[i]] & text::kNumChar)
    ++i;
  if (i < lim_ && (buf_[i] != '/' || i + 1 < lim_)) {
    tok = std::string_view(reinterpret_cast<const char*>(buf_ + cur_), i - cur_);
    cur_ = i;
    c = buf_[i];
  } else {
    tok_.clear();
    scanRun(tok_, text::kNumChar);
    if (failed_)
      return false;
    c = peek();
    if (failed_)
      return false;
    tok = tok_;
  }
  // Nothing below reads before the token has been used: its bytes stay where they are.
  if (c == '/') {
    int d = peekAt(1);
    if (d != '/' && d != '*')
      return failed_ ? false : failRune();
  } else if (c != kEnd && !is(c, text::kNumStop)) {
    return failRune();
  }
  text::NumberToken r = text::parseNumber(tok, int_, dec_, float_);
  if (!r.ok) {
    if (!r.message.empty())
      return fail(r.offsetInMessage ? r.message + at(start) : r.message);
    if (r.errorAt >= tok.size())
      return c == kEnd ? failEnd() : failRune();
    return fail("ion: unexpected rune " +
                text::quoteRune(reinterpret_cast<const uint8_t*>(tok.data() + r.errorAt), 1) +
                at(start + r.errorAt));
  }
  switch (r.kind) {
  case text::NumberKind::kInt:
    setScalar(Type::kInt);
    break;
  case text::NumberKind::kDecimal:
    setScalar(Type::kDecimal);
    break;
  case text::NumberKind::kFloat:
    setScalar(Type::kFloat);
    break;
  case text::NumberKind::kTimestamp:
    setScalar(Type::kTimestamp);
    break;
  }
  return true;
}

bool TextReader::readHex(size_t count, uint32_t& out) {
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    int c = peek();
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      v = (c | 0x20) - 'a' + 10;
    else
      return failRune();
    out = (out << 4) | static_cast<uint32_t>(v);
    ++cur_;
  }
  return true;
}

// The byte a one-character escape stands for ("\n" for a line feed), or -1 when c does not
// make one.
int simpleEscape(int c) {
  switch (c) {
  case '0':
    return '\0';
  case 'a':
    return '\a';
  case 'b':
    return '\b';
  case 't':
    return '\t';
  case 'n':
    return '\n';
  case 'f':
    return '\f';
  case 'r':
    return '\r';
  case 'v':
    return '\v';
  case '"':
  case '\'':
  case '?':
  case '\\':
  case '/':
    return c;
  default:
    return -1;
  }
}

// At the character after a backslash.
bool TextReader::readEscape(Lit kind, std::string& out) {
  uint64_t start = pos() - 1;
  int c = peek();
  if (c == kEnd)
    return failEnd();
  if (int simple = simpleEscape(c); simple >= 0) {
    ++cur_;
    out.push_back(static_cast<char>(simple));
    return true;
  }
  switch (c) {
  case '\n': // an escaped line break joins the lines and adds nothing
    ++cur_;
    return true;
  case '\r':
    ++cur_;
    if (peek() == '\n')
      ++cur_;
    return true;
  case 'x':
    ++cur_;
    return readHexEscape(kind, out);
  case 'u':
  case 'U':
    if (isClob(kind)) // a clob holds bytes, not code points
      break;
    ++cur_;
    return readUnicodeEscape(c, start, out);
  default:
    break;
  }
  return failBadEscape(c, start);
}

// After "\x": two hexadecimal digits, one byte in a clob and one code point elsewhere.
bool TextReader::readHexEscape(Lit kind, std::string& out) {
  uint32_t v;
  if (!readHex(2, v))
    return false;
  if (isClob(kind))
    out.push_back(static_cast<char>(v));
  else
    text::appendUtf8(out, v);
  return true;
}

// After "\u" (four hexadecimal digits) or "\U" (eight), u being the letter; start is where
// the backslash stands. A high surrogate must be followed at once by an escaped low one, the
// pair being one code point; a lone surrogate or a value past U+10FFFF is refused.
bool TextReader::readUnicodeEscape(int u, uint64_t start, std::string& out) {
  uint32_t v;
  if (!readHex(u == 'u' ? 4 : 8, v))
    return false;
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (peek() != '\\' || (peekAt(1) != 'u' && peekAt(1) != 'U'))
      return failBadEscape(u, start);
    int u2 = peekAt(1);
    cur_ += 2;
    uint32_t low;
    if (!readHex(u2 == 'u' ? 4 : 8, low))
      return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return failBadEscape(u2, start);
    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
  } else if ((v >= 0xDC00 && v <= 0xDFFF) || v > 0x10FFFF) {
    return failBadEscape(u, start);
  }
  text::appendUtf8(out, v);
  return true;
}

// The escape whose letter is c and whose backslash is at start means nothing. A printable c
// is shown as it is, any other byte in the form quoteRune gives it.
bool TextReader::failBadEscape(int c, uint64_t start) {
  std::string shown;
  if (c >= 0x20 && c < 0x7F)
    shown.push_back(static_cast<char>(c));
  else {
    uint8_t b = static_cast<uint8_t>(c);
    std::string q = text::quoteRune(&b, 1);
    shown = q.substr(1, q.size() - 2);
  }
  return failSyntax("bad escape sequence '\\" + shown + "'", start);
}

// At the first character after the opening quote(s); reads through the closing quote(s).
bool TextReader::readLiteral(Lit kind, std::string& out) {
  const auto& plain = kPlain[static_cast<size_t>(kind)];
  for (;;) {
    size_t i = cur_;
    while (plain[buf_[i]]) // stops at the 0 after the buffer at the latest
      ++i;
    out.append(reinterpret_cast<const char*>(buf_ + cur_), i - cur_);
    cur_ = i;
    if (!checkLobBound(out))
      return false;
    int c = peek();
    if (c == kEnd)
      return failEnd();
    if (plain[c])
      continue;
    if (c == '\\') {
      ++cur_;
      if (!readEscape(kind, out))
        return false;
      continue;
    }
    if (isLong(kind)) {
      if (c == '\'') {
        if (peekAt(1) == '\'' && peekAt(2) == '\'') {
          cur_ += 3;
          return true;
        }
        if (failed_)
          return false;
        out.push_back('\'');
        ++cur_;
        continue;
      }
      if (c == '\r') {
        ++cur_;
        if (peek() == '\n')
          ++cur_;
        out.push_back('\n');
        continue;
      }
    } else if (c == (kind == Lit::kQuotedSymbol ? '\'' : '"')) {
      ++cur_;
      return true;
    }
    return failRune();
  }
}

// At the first of three quotes: one long literal and every one that follows it after white
// space (and comments, outside clobs).
bool TextReader::readStrings(Lit kind, std::string& out) {
  for (;;) {
    cur_ += 3;
    if (!readLiteral(kind, out))
      return false;
    int c;
    if (isClob(kind)) {
      while (is(c = peek(), text::kWs))
        ++cur_;
    } else {
      c = skipWs();
    }
    if (failed_)
      return false;
    if (c != '\'' || peekAt(1) != '\'' || peekAt(2) != '\'')
      return !failed_;
  }
}

// At "{{".
bool TextReader::readLob() {
  cur_ += 2;
  str_.clear();
  int c;
  while (is(c = peek(), text::kWs))
    ++cur_;
  if (failed_)
    return false;
  if (c == '"' || c == '\'') {
    if (c == '"') {
      ++cur_;
      if (!readLiteral(Lit::kShortClob, str_))
        return false;
      while (is(c = peek(), text::kWs))
        ++cur_;
    } else {
      if (peekAt(1) != '\'' || peekAt(2) != '\'')
        return failRune();
      if (!readStrings(Lit::kLongClob, str_))
        return false;
      c = peek();
    }
    if (c != '}')
      return failRune();
    if (peekAt(1) != '}')
      return failRuneAt(1);
    cur_ += 2;
    setScalar(Type::kClob);
    return true;
  }
  if (!readBlob())
    return false;
  setScalar(Type::kBlob);
  return true;
}

bool TextReader::readBlob() {
  int quartet[4]; // base64 values, -1 for a pad
  size_t n = 0;
  bool padded = false; // a padded quartet ended the data: only white space may follow
  for (;;) {
    int c = peek();
    if (is(c, text::kWs)) {
      ++cur_;
      continue;
    }
    if (c == '}') {
      if (n != 0)
        return failRune();
      if (peekAt(1) != '}')
        return failRuneAt(1);
      cur_ += 2;
      return true;
    }
    if (c == kEnd)
      return failEnd();
    int v = c == '=' ? -1 : base64Value(c);
    // Padding stands only in the third and fourth places of the last quartet, and once it
    // has started nothing but more padding may complete the quartet.
    if (padded || (c != '=' && v < 0) || (v == -1 && n < 2) ||
        (v >= 0 && n > 0 && quartet[n - 1] < 0))
      return failRune();
    quartet[n++] = v;
    ++cur_;
    if (n < 4)
      continue;
    uint32_t acc = 0;
    for (int q : quartet)
      acc = (acc << 6) | static_cast<uint32_t>(q < 0 ? 0 : q);
    str_.push_back(static_cast<char>(acc >> 16));
    if (quartet[2] >= 0)
      str_.push_back(static_cast<char>(acc >> 8));
    if (quartet[3] >= 0)
      str_.push_back(static_cast<char>(acc));
    padded = quartet[3] < 0;
    n = 0;
    if (!checkLobBound(str_))
      return false;
  }
}

bool TextReader::tooDeep() {
  return fail("ion: values nested more than " + std::to_string(kMaxDepth) + " deep" + at(pos()));
}

bool TextReader::stepOut() {
  if (failed_)
    return false;
  if (frames_.empty())
    return misuse("stepOut");
  while (!frames_.back().ended) {
    if (!next() && failed_)
      return false;
  }
  ++cur_; // the closing character, already in the buffer
  frames_.pop_back();
  haveValue_ = false;
  containerPending_ = false;
  if (frames_.empty())
    inValue_ = false;
  return true;
}

std::unique_ptr<Reader> newTextReader(std::unique_ptr<ByteSource> source) {
  return std::make_unique<TextReader>(std::move(source));
}

} // namespace ion
