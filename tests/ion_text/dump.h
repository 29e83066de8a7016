// Test helper: reads a whole Ion text stream through the Reader interface and writes what it
// saw as one compact line, so that test tables compare one string per input.
//   int 42, -7, big ints by their digits; decimal 150d-2 (coefficient d exponent, "-0d0" keeps
//   the sign); float f:1.5 (%.17g, f:nan, f:inf, f:-inf); timestamp ts; symbol 'text'#sid
//   ('?' when the text is absent); string "bytes" (bytes outside printable ASCII as \xHH);
//   blob b"..." and clob c"..." likewise; null.TYPE; lists [a,b], sexps (a b), structs
//   {name#sid:value,...} with a quoted name written "name"; values separated by one space.
// A failure adds " !" and the failure's text; a clean end adds nothing.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ion/input.h"
#include "ion/reader.h"

namespace iontest {

inline void appendBytes(std::string& out, const std::string& bytes) {
  char hex[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
}

inline const char* typeName(ion::Type t) {
  static const char* names[] = {"null",   "bool", "int",  "float", "decimal", "timestamp", "symbol",
                                "string", "clob", "blob", "list",  "sexp",    "struct"};
  return names[static_cast<int>(t)];
}

inline std::string intText(const ion::Int& v) {
  std::string s = v.negative ? "-" : "";
  return s + (v.digits.empty() ? std::to_string(v.magnitude) : v.digits);
}

// Appends the current value; false when the reader failed part way.
inline bool dumpValue(ion::Reader& r, std::string& out) {
  using ion::Type;
  if (r.isNull()) {
    out += std::string("null.") + typeName(r.type());
    return true;
  }
  switch (r.type()) {
  case Type::kNull:
    out += "null.null";
    return true;
  case Type::kBool: {
    bool b;
    if (!r.readBool(b))
      return false;
    out += b ? "true" : "false";
    return true;
  }
  case Type::kInt: {
    ion::Int v;
    if (!r.readInt(v))
      return false;
    out += intText(v);
    return true;
  }
  case Type::kDecimal: {
    ion::Decimal d;
    if (!r.readDecimal(d))
      return false;
    out += intText(d.coefficient) + "d" + std::to_string(d.exponent);
    return true;
  }
  case Type::kFloat: {
    double f;
    if (!r.readFloat(f))
      return false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "f:%.17g", f);
    out += buf;
    return true;
  }
  case Type::kTimestamp:
    if (!r.readTimestamp())
      return false;
    out += "ts";
    return true;
  case Type::kSymbol: {
    ion::Symbol s;
    if (!r.readSymbol(s))
      return false;
    if (s.text) {
      out += "'";
      appendBytes(out, *s.text);
      out += "'";
    } else {
      out += "?";
    }
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for
    // "literal" + std::string once operator+ is inlined.
    out += '#';
    out += std::to_string(s.sid);
    return true;
  }
  case Type::kString:
  case Type::kClob:
  case Type::kBlob: {
    std::string bytes;
    if (!r.readBytes(bytes))
      return false;
    out += r.type() == Type::kString ? "\"" : r.type() == Type::kClob ? "c\"" : "b\"";
    appendBytes(out, bytes);
    out += "\"";
    return true;
  }
  case Type::kList:
  case Type::kSexp:
  case Type::kStruct: {
    Type t = r.type();
    if (!r.stepIn())
      return false;
    out += t == Type::kList ? "[" : t == Type::kSexp ? "(" : "{";
    bool first = true;
    while (r.next()) {
      if (!first)
        out += t == Type::kSexp ? " " : ",";
      first = false;
      // The name's view, taken first, must show the text that fieldName() makes, and still
      // show it once a scalar value has been read; a mismatch shows in the dump.
      std::optional<std::string_view> view;
      std::optional<std::string> name;
      if (t == Type::kStruct) {
        view = r.fieldText();
        const ion::FieldName& f = r.fieldName();
        name = f.text;
        if (f.quoted)
          out += "\"";
        if (f.text)
          appendBytes(out, *f.text);
        else
          out += "?";
        if (f.quoted)
          out += "\"";
        out += '#';
        out += std::to_string(f.sid);
        out += ':';
        if (view != name)
          out += "<fieldText differs>";
      }
      const bool scalar = r.isNull() || (r.type() != Type::kList && r.type() != Type::kSexp &&
                                         r.type() != Type::kStruct);
      if (!dumpValue(r, out))
        return false;
      if (t == Type::kStruct && scalar && view != name)
        out += "<fieldText differs after the value>";
    }
    if (!r.stepOut())
      return false;
    out += t == Type::kList ? "]" : t == Type::kSexp ? ")" : "}";
    return true;
  }
  }
  return false;
}

// Reads every top-level value of the stream.
inline std::string dumpStream(ion::Reader& r) {
  std::string out;
  while (r.next()) {
    // A value that fails part way shows nothing of itself, as the converter delivers nothing.
    std::string value;
    if (!dumpValue(r, value))
      break;
    if (!out.empty())
      out += " ";
    out += value;
  }
  if (const base::Error* e = r.failure()) {
    if (!out.empty())
      out += " ";
    out += "!" + e->text;
  }
  return out;
}

// The failure text after reading the whole stream, or "" for a clean end.
inline std::string failureOf(const std::string& text, size_t chunk = SIZE_MAX) {
  ion::MemoryInput in(text, chunk);
  auto reader = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
  std::string ignored;
  while (reader->next())
    if (!dumpValue(*reader, ignored))
      break;
  const base::Error* e = reader->failure();
  return e ? e->text : "";
}

inline std::string dumpText(const std::string& text, size_t chunk = SIZE_MAX) {
  ion::MemoryInput in(text, chunk);
  auto reader = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
  return dumpStream(*reader);
}

} // namespace iontest
