// The plain conversion: each rule written as directly as it reads, for comparison only.
#include "convert/reference.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "convert/convert.h"
#include "ion/limits.h"

namespace convert::reference {
namespace {

// One decoded value as a tree. kind says which of the fields below hold it; the rest keep their
// defaults. A Sexp becomes a kList and a Struct a kMap.
struct Node {
  enum class Kind {
    kNull,
    kBool,
    kInteger,
    kFloat,
    kDecimal,
    kTimestamp,
    kSymbol,
    kString,
    kBytes,
    kList,
    kMap
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool negative = false;           // Integer, Decimal: a non-zero negative value
  std::string digits;              // Integer, Decimal: the magnitude's decimal digits
  int32_t exponent = 0;            // Decimal
  double number = 0;               // Float
  std::optional<std::string> text; // Symbol text, String and Bytes contents
  // Symbol: the local id read with it, written as LocalSID.
  int64_t sid = -1;
  std::vector<Node> list; // empty: the absent List
  std::map<std::string, Node> map;
};

// The big digits when the reader gave them, else the 64-bit magnitude in decimal: magnitude 42
// with no digits gives "42".
std::string digitsOf(const ion::Int& i) {
  return i.digits.empty() ? std::to_string(i.magnitude) : i.digits;
}

class Decoder {
public:
  explicit Decoder(ion::Reader& reader) : reader_(reader) {}

  // The value the reader is on, with every element and field; nullopt with error_ set.
  std::optional<Node> build(size_t depth) {
    // Both bounds are checked before this value is counted, so a value fails as soon as it passes
    // one. Text exactly at kMaxDecodedBytes still passes. nodes_ counts containers as well as
    // scalars.
    if (nodes_ >= ion::kMaxValueCount)
      return fail("ion: value holds more than " + std::to_string(ion::kMaxValueCount) + " values");
    if (textBytes_ > kMaxDecodedBytes)
      return fail("ion: value holds more than " + std::to_string(kMaxDecodedBytes) +
                  " bytes of text");
    ++nodes_;
    Node n;
    // A typed null of any type stays kNull and is written as null.
    if (reader_.isNull())
      return n;
    switch (reader_.type()) {
    case ion::Type::kNull:
      return n;
    case ion::Type::kBool:
      n.kind = Node::Kind::kBool;
      if (!reader_.readBool(n.boolean))
        return readerFailure();
      return n;
    case ion::Type::kInt: {
      ion::Int i;
      if (!reader_.readInt(i))
        return readerFailure();
      // Only big digits count toward the text bound, not those of a 64-bit magnitude.
      textBytes_ += i.digits.size();
      n.kind = Node::Kind::kInteger;
      // A negative zero gets no sign.
      n.negative = i.negative && !i.isZero();
      n.digits = digitsOf(i);
      return n;
    }
    case ion::Type::kFloat:
      n.kind = Node::Kind::kFloat;
      if (!reader_.readFloat(n.number))
        return readerFailure();
      return n;
    case ion::Type::kDecimal: {
      ion::Decimal d;
      if (!reader_.readDecimal(d))
        return readerFailure();
      const ion::Int& c = d.coefficient;
      std::string digits = digitsOf(c);
      // The digits written once the exponent is spelled out.
      uint64_t expansion = digits.size();
      // Worked cases: digits "123" with exponent 2 give 5 ("12300"), with -2 give 3 ("1.23"), with
      // -5 give 6 ("0.00123"). A zero coefficient gives 1.
      if (c.isZero())
        expansion = 1;
      else if (d.exponent >= 0)
        expansion += static_cast<uint64_t>(d.exponent);
      else if (static_cast<uint64_t>(-int64_t{d.exponent}) >= digits.size())
        expansion = static_cast<uint64_t>(-int64_t{d.exponent}) + 1;
      // The decimal is refused before its coefficient counts toward textBytes_.
      if (expansion > ion::kMaxDecimalExpansion)
        return fail("ion: decimal with " + std::to_string(digits.size()) + " digits and exponent " +
                    std::to_string(d.exponent) + " expands to more than " +
                    std::to_string(ion::kMaxDecimalExpansion) + " digits");
      textBytes_ += c.digits.size();
      n.kind = Node::Kind::kDecimal;
      n.negative = c.negative && !c.isZero();
      n.digits = std::move(digits);
      n.exponent = d.exponent;
      return n;
    }
    case ion::Type::kTimestamp:
      n.kind = Node::Kind::kTimestamp;
      if (!reader_.readTimestamp())
        return readerFailure();
      return n;
    case ion::Type::kSymbol: {
      ion::Symbol s;
      if (!reader_.readSymbol(s))
        return readerFailure();
      n.kind = Node::Kind::kSymbol;
      n.text = s.text;
      n.sid = s.sid;
      textBytes_ += s.text ? s.text->size() : 0;
      return n;
    }
    case ion::Type::kString:
    case ion::Type::kClob:
    case ion::Type::kBlob: {
      std::string bytes;
      if (!reader_.readBytes(bytes))
        return readerFailure();
      // A clob and a blob both become kBytes, written as Base64.
      n.kind = reader_.type() == ion::Type::kString ? Node::Kind::kString : Node::Kind::kBytes;
      textBytes_ += bytes.size();
      n.text = std::move(bytes);
      return n;
    }
    case ion::Type::kList:
    case ion::Type::kSexp:
    case ion::Type::kStruct:
      return container(std::move(n), depth);
    }
    return n;
  }

  std::string error;

private:
  std::optional<Node> container(Node n, size_t depth) {
    bool isStruct = reader_.type() == ion::Type::kStruct;
    // Depth counts the containers around this one, from 0 at the top, so kMaxDepth nested
    // containers pass. The next one fails before it is stepped into.
    if (depth >= ion::kMaxDepth)
      return fail("ion: value nests more than " + std::to_string(ion::kMaxDepth) + " containers");
    if (!reader_.stepIn())
      return readerFailure();
    n.kind = isStruct ? Node::Kind::kMap : Node::Kind::kList;
    // A field whose name has no text is skipped without building its value, so it adds no node.
    while (reader_.next()) {
      std::string key;
      if (isStruct) {
        const ion::FieldName& name = reader_.fieldName();
        if (!name.text)
          continue; // left unread
        key = *name.text;
        // The key's bytes count toward the text bound like the value's.
        textBytes_ += key.size();
      }
      std::optional<Node> child = build(depth + 1);
      // One failing child drops the whole tree. The reader is left inside the value, and
      // convertNext() steps it back out.
      if (!child)
        return std::nullopt;
      if (isStruct)
        n.map.insert_or_assign(std::move(key), std::move(*child)); // the last one wins
      else
        n.list.push_back(std::move(*child));
    }
    // next() returning false means either the end of the container or a failure, so the failure is
    // checked before stepping out.
    if (reader_.failure() || !reader_.stepOut())
      return readerFailure();
    return n;
  }

  // Returning nullopt_t lets each caller write return fail(...) from a function that returns
  // std::optional<Node>.
  std::nullopt_t fail(std::string text) {
    error = std::move(text);
    return std::nullopt;
  }
  std::nullopt_t readerFailure() {
    const base::Error* f = reader_.failure();
    return fail(f ? f->text : "ion: the reader stopped without a failure text");
  }

  ion::Reader& reader_;
  size_t nodes_ = 0;
  size_t textBytes_ = 0;
};

void writeString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // The bound check makes a sequence cut off by the end of s count as broken.
    auto cont = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\b') {
      out += "\\b";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\f') {
      out += "\\f";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      size_t n = 0;
      // Lead byte ranges as RFC 3629 allows them: E0 needs a second byte of at least A0 (no
      // overlong form), ED at most 9F (no surrogate), F0 at least 90, F4 at most 8F (nothing above
      // U+10FFFF). C0, C1, F5 to FF and lone continuation bytes give 0.
      if (b >= 0xC2 && b <= 0xDF && cont(1))
        n = 2;
      else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2) && (b != 0xE0 || at(1) >= 0xA0) &&
               (b != 0xED || at(1) <= 0x9F))
        n = 3;
      else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3) &&
               (b != 0xF0 || at(1) >= 0x90) && (b != 0xF4 || at(1) <= 0x8F))
        n = 4;
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      if (n == 3 && b == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9))
        out += at(2) == 0xA8 ? "\\u2028" : "\\u2029";
      else
        out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  out += '"';
}

// Each three bytes become four characters, padded with '='. "ab" gives v = 0x616200, that is 'Y',
// 'W', 'I' and '=', so "YWI=". Empty input gives "".
void writeBase64(std::string& out, const std::string& s) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(s[i])} << 16;
    if (i + 1 < s.size())
      v |= uint32_t{static_cast<unsigned char>(s[i + 1])} << 8;
    if (i + 2 < s.size())
      v |= static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[v & 63] : '=';
  }
  out += '"';
}

// Finite x only. Zero keeps its sign as "-0". Otherwise to_chars gives the shortest digits that
// read back as x. Magnitudes below 1e-6 or from 1e21 on are written in exponent form, the rest in
// plain form.
void writeFloat(std::string& out, double x) {
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  std::string sci(buf, end); // [-]d[.ddd]e±XX
  if (sci[0] == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1)
    digits.erase(1, 1); // the point
  // std::stoi takes the sign, so "+01" gives 1, and the exponent is rewritten without leading
  // zeros: 1.5e-07 becomes "1.5e-7".
  int exp = std::stoi(sci.substr(e + 1));
  if (std::fabs(x) < 1e-6 || std::fabs(x) >= 1e21) {
    out += digits[0];
    if (digits.size() > 1)
      out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // The number of digits before the point. 21.34 is "2.134e+01", so digits "2134" and point 2 give
  // "21.34". 0.0004 has point -3 and gives "0.0004". 1e20 gives "1" and twenty zeros.
  int point = exp + 1;
  if (point <= 0)
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  else if (static_cast<size_t>(point) >= digits.size())
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  else
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
}

// 12345 with exponent -2 gives "123.45". 5 with -3 gives "0.005". 12 with 2 gives "1200". Zero
// gives "0" whatever its sign and exponent.
void writeDecimal(std::string& out, const Node& n) {
  if (n.digits == "0") {
    out += '0';
    return;
  }
  std::string text;
  if (n.exponent >= 0) {
    text = n.digits + std::string(static_cast<size_t>(n.exponent), '0');
  } else {
    size_t k = static_cast<size_t>(-int64_t{n.exponent});
    if (n.digits.size() > k)
      text = n.digits.substr(0, n.digits.size() - k) + "." + n.digits.substr(n.digits.size() - k);
    else
      text = "0." + std::string(k - n.digits.size(), '0') + n.digits;
    // Only reached with a point in text, so stripping stops at the point or at a non-zero digit.
    // "1200" with exponent -2 is "12.00", then "12.", then "12".
    while (text.back() == '0')
      text.pop_back();
    if (text.back() == '.')
      text.pop_back();
  }
  if (n.negative)
    out += '-';
  out += text;
}

// Appends the JSON form of n; false with failure set at the first NaN or infinity.
bool render(std::string& out, const Node& n, std::string& failure) {
  switch (n.kind) {
  case Node::Kind::kNull:
    out += "null";
    return true;
  case Node::Kind::kBool:
    out += n.boolean ? "true" : "false";
    return true;
  case Node::Kind::kInteger:
    out += (n.negative ? "-" : "") + n.digits;
    return true;
  case Node::Kind::kFloat:
    // Rendering stops at the first NaN or infinity in output order, and the partly written out is
    // then discarded by convertNext().
    if (std::isnan(n.number) || std::isinf(n.number)) {
      failure = std::string("json: unsupported value: ") + (std::isnan(n.number) ? "NaN"
                                                            : n.number > 0       ? "+Inf"
                                                                                 : "-Inf");
      return false;
    }
    writeFloat(out, n.number);
    return true;
  case Node::Kind::kDecimal:
    writeDecimal(out, n);
    return true;
  case Node::Kind::kTimestamp:
    // A timestamp is read but its content is not kept: it is always written as an empty object.
    out += "{}";
    return true;
  case Node::Kind::kSymbol:
    out += "{\"Text\":";
    if (n.text)
      writeString(out, *n.text);
    else
      out += "null";
    out += ",\"LocalSID\":" + std::to_string(n.sid) + ",\"Source\":null}";
    return true;
  case Node::Kind::kString:
    writeString(out, *n.text);
    return true;
  case Node::Kind::kBytes:
    writeBase64(out, *n.text);
    return true;
  case Node::Kind::kList: {
    // An empty list, or a sexp with no elements, is written as null, not [].
    if (n.list.empty()) {
      out += "null";
      return true;
    }
    out += '[';
    for (size_t i = 0; i < n.list.size(); ++i) {
      if (i > 0)
        out += ',';
      if (!render(out, n.list[i], failure))
        return false;
    }
    out += ']';
    return true;
  }
  case Node::Kind::kMap: {
    // std::map orders std::string keys by their bytes as unsigned numbers, a prefix first.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : n.map) {
      if (!first)
        out += ',';
      first = false;
      writeString(out, key);
      out += ':';
      if (!render(out, value, failure))
        return false;
    }
    out += '}';
    return true;
  }
  }
  return true;
}

} // namespace

// Takes one top-level value per call. The Decoder is made anew each time, so its node and text
// counts start at zero for every value.
Outcome convertNext(ion::Reader& reader) {
  using Kind = Outcome::Kind;
  if (!reader.next()) {
    const base::Error* f = reader.failure();
    // The reader's own failure text wins; without one, this is the clean end of the stream.
    return {Kind::kDecodeFailure, f ? f->text : "ion: no input to decode"};
  }
  size_t base = reader.depth();
  Decoder decoder(reader);
  std::optional<Node> root = decoder.build(0);
  if (!root) {
    // Steps out to the top-level depth so the next call starts on the next value. The loop also
    // ends when stepOut() returns false.
    while (reader.depth() > base && reader.stepOut()) {
    }
    return {Kind::kDecodeFailure, decoder.error};
  }
  std::string out, failure;
  // Rendering starts only once the whole tree is built, so a decode failure is reported before any
  // NaN or infinity.
  if (!render(out, *root, failure))
    return {Kind::kRenderFailure, failure};
  return {Kind::kMessage, out};
}

} // namespace convert::reference
