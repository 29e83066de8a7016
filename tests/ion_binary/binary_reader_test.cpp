// Tests of the Ion binary reader: hex tables per type code and per failure text (with its
// offset), the completion rule, symbol tables, values far larger than the read buffer, the
// terminal state, bounds, and the binary files of the public conformance corpus.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ion/binary_scan.h"
#include "ion/limits.h"
#include "ion/reader.h"

namespace ion {
namespace {

const std::string kBvm("\xE0\x01\x00\xEA", 4);

std::string hex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A tiny encoder, so that fixtures state their structure instead of hand-counted lengths.
std::string varUInt(uint64_t v) {
  std::string out(1, static_cast<char>(0x80 | (v & 0x7F)));
  for (v >>= 7; v; v >>= 7)
    out.insert(out.begin(), static_cast<char>(v & 0x7F));
  return out;
}
// A value of type code t whose representation is body.
std::string tv(uint8_t t, std::string_view body) {
  std::string out;
  if (body.size() < 14) {
    out.push_back(static_cast<char>(t << 4 | body.size()));
  } else {
    out.push_back(static_cast<char>(t << 4 | 14));
    out += varUInt(body.size());
  }
  out.append(body);
  return out;
}
std::string str(std::string_view s) {
  return tv(0x8, s);
}
std::string sym(uint8_t sid) {
  return tv(0x7, std::string(1, static_cast<char>(sid)));
}
std::string uint8(uint8_t v) {
  return tv(0x2, std::string(1, static_cast<char>(v)));
}
std::string field(uint64_t sid, std::string_view value) {
  return varUInt(sid) + std::string(value);
}
std::string annotated(std::initializer_list<uint64_t> sids, std::string_view value) {
  std::string anns;
  for (uint64_t s : sids)
    anns += varUInt(s);
  return tv(0xE, varUInt(anns.size()) + anns + std::string(value));
}

std::string typeName(Type t) {
  static const char* names[] = {"null",   "bool", "int",  "float", "decimal", "timestamp", "symbol",
                                "string", "clob", "blob", "list",  "sexp",    "struct"};
  return names[static_cast<int>(t)];
}

std::string intText(const Int& v) {
  return (v.negative ? "-" : "") + (v.digits.empty() ? std::to_string(v.magnitude) : v.digits);
}

// One value as compact text: ints and decimals exactly (decimal as coefficient "d" exponent),
// symbols and field names as text#sid (? for unknown text), lobs in hex, timestamps as "ts".
// Returns "!" when an accessor failed.
std::string dump(Reader& r) {
  if (r.isNull())
    return r.type() == Type::kNull ? "null" : "null." + typeName(r.type());
  switch (r.type()) {
  case Type::kBool: {
    bool b;
    return !r.readBool(b) ? "!" : b ? "true" : "false";
  }
  case Type::kInt: {
    Int v;
    return r.readInt(v) ? intText(v) : "!";
  }
  case Type::kFloat: {
    double d;
    if (!r.readFloat(d))
      return "!";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
  }
  case Type::kDecimal: {
    Decimal d;
    return r.readDecimal(d) ? intText(d.coefficient) + "d" + std::to_string(d.exponent) : "!";
  }
  case Type::kTimestamp:
    return r.readTimestamp() ? "ts" : "!";
  case Type::kSymbol: {
    Symbol s;
    return r.readSymbol(s) ? s.text.value_or("?") + "#" + std::to_string(s.sid) : "!";
  }
  case Type::kString: {
    std::string s;
    return r.readBytes(s) ? "\"" + s + "\"" : "!";
  }
  case Type::kClob:
  case Type::kBlob: {
    std::string s;
    return r.readBytes(s) ? typeName(r.type()) + ":" + toHex(s) : "!";
  }
  case Type::kList:
  case Type::kSexp:
  case Type::kStruct: {
    const Type t = r.type();
    const bool isStruct = t == Type::kStruct;
    std::string out = t == Type::kList ? "[" : isStruct ? "{" : "(";
    if (!r.stepIn())
      return "!";
    bool first = true;
    while (r.next()) {
      if (!first)
        out += t == Type::kSexp ? " " : ",";
      first = false;
      // The name's view must show the text that fieldName() gives, and still show it once a
      // scalar value has been read (a long string is read through several refills).
      std::optional<std::string_view> view;
      std::optional<std::string> name;
      if (isStruct) {
        view = r.fieldText();
        const FieldName& f = r.fieldName();
        name = f.text;
        out += f.text.value_or("?") + "#" + std::to_string(f.sid) + ":";
        if (view != name)
          out += "<fieldText differs>";
      }
      const bool scalar = r.isNull() || (r.type() != Type::kList && r.type() != Type::kSexp &&
                                         r.type() != Type::kStruct);
      out += dump(r);
      if (isStruct && scalar && view != name)
        out += "<fieldText differs after the value>";
    }
    if (!r.stepOut())
      return "!";
    return out + (t == Type::kList ? "]" : isStruct ? "}" : ")");
  }
  case Type::kNull:
    break;
  }
  return "?";
}

// Every top-level value, separated by spaces, then " | END" or " | " and the failure text.
std::string dumpStream(Reader& r) {
  std::string out;
  while (r.next()) {
    if (!out.empty())
      out += " ";
    out += dump(r);
    if (r.failure())
      break;
  }
  out += out.empty() ? "| " : " | ";
  out += r.failure() ? r.failure()->text : "END";
  return out;
}

// A reader over bytes delivered chunk bytes per read; the input outlives the reader.
struct Fixture {
  explicit Fixture(std::string bytes, size_t chunk = SIZE_MAX, std::string failText = {})
      : input(std::make_unique<MemoryInput>(std::move(bytes), chunk, std::move(failText))),
        reader(newBinaryReader(std::make_unique<ByteSource>(*input))) {}
  std::unique_ptr<MemoryInput> input;
  std::unique_ptr<Reader> reader;
};

std::string dumpBytes(const std::string& bytes, size_t chunk = SIZE_MAX) {
  Fixture f(bytes, chunk);
  return dumpStream(*f.reader);
}

struct Case {
  const char* hex; // after the version marker
  const char* want;
};

// Every valid input must read the same whole and byte by byte (each prefix only waits).
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string bytes = kBvm + hex(c.hex);
    EXPECT_EQ(dumpBytes(bytes), c.want) << c.hex;
    EXPECT_EQ(dumpBytes(bytes, 1), c.want) << c.hex << " (byte by byte)";
  }
}

TEST(BinaryReader, ReadsEveryTypeCode) {
  expectCases({
      {"", "| END"},
      {"0F", "null | END"},
      {"1F 2F 3F 4F 5F 6F 7F 8F 9F AF BF CF DF",
       "null.bool null.int null.int null.float null.decimal null.timestamp null.symbol "
       "null.string null.clob null.blob null.list null.sexp null.struct | END"},
      {"10 11", "false true | END"},
      {"20 21 05 31 05 22 00 07 2E 00 00 81 07", "0 5 -5 7 7 | END"},
      {"28 FF FF FF FF FF FF FF FF 38 FF FF FF FF FF FF FF FF",
       "18446744073709551615 -18446744073709551615 | END"},
      {"29 01 00 00 00 00 00 00 00 00 39 01 00 00 00 00 00 00 00 00",
       "18446744073709551616 -18446744073709551616 | END"},
      {"2E 90 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F", "127 | END"},
      {"40 44 3F 80 00 00 48 3F F8 00 00 00 00 00 00 44 3D CC CC CD 48 80 00 00 00 00 00 00 00",
       "0 1 1.5 0.10000000149011612 -0 | END"},
      {"50 52 C1 0F 52 80 80 51 C2 52 81 8F 55 48 00 00 00 80",
       "0d0 15d-1 -0d0 0d-2 -15d1 0d-2147483648 | END"},
      {"5B 80 01 00 00 00 00 00 00 00 00 00", "4722366482869645213696d0 | END"},
      {"63 C0 0F D0 68 80 0F D0 81 81 80 80 80 65 80 0F D0 82 9D 6A 80 0F D0 81 81 80 80 80 C3 05 "
       "69 80 0F D0 81 81 80 80 80 C0 69 80 0F D0 81 81 80 80 80 81 6A 80 0F D0 81 81 80 80 80 C1 "
       "80 "
       "68 FF 0F D0 8C 9F 97 BB BB",
       "ts ts ts ts ts ts ts ts | END"},
      {"70 71 00 71 04 72 00 04 71 09", "?#0 ?#0 name#4 name#4 $ion_shared_symbol_table#9 | END"},
      {"80 83 61 62 63 82 C3 A9", "\"\" \"abc\" \"\xC3\xA9\" | END"},
      {"90 92 68 69 A0 A3 00 FF 10", "clob: clob:6869 blob: blob:00FF10 | END"},
      {"B0 B3 21 01 10 C2 21 01 C0 D0 D3 84 21 01 D1 83 84 21 01 D2 80 11",
       "[] [1,false] (1) () {} {name#4:1} {name#4:1} {?#0:true} | END"},
      {"B4 B3 D2 84 11", "[[{name#4:true}]] | END"},
      {"E4 81 84 21 05 E8 82 84 85 B4 E3 81 80 10", "5 [false] | END"},
  });
}

TEST(BinaryReader, SkipsPaddingEverywhere) {
  expectCases({
      {"00 01 FF 0E 81 00 21 01 00", "1 | END"},
      {"B3 00 21 01", "[1] | END"},
      {"D5 8F 01 FF 84 10", "{name#4:false} | END"}, // a pad's field name is never resolved
      {"D3 80 01 AC", "{} | END"},
      {"D7 84 81 61 80 02 01 02", "{name#4:\"a\"} | END"},
      {"0E 8D FF FF FF FF FF FF FF FF FF FF FF FF FF 0F", "null | END"},
  });
}

TEST(BinaryReader, VersionMarkerBetweenValuesIsConsumed) {
  expectCases({{"21 01 E0 01 00 EA 21 02 E0 01 00 EA", "1 2 | END"}});
}

// The symbol $ion_1_0 standing alone at the top level ($2, or a local symbol with that text)
// is a system value with no effect: no user value, and no reset of the symbol context.
TEST(BinaryReader, TopLevelSymbolWithTheMarkersTextIsANoOp) {
  expectCases({
      {"71 02 21 05", "5 | END"},
      // A local table declaring "$ion_1_0" as $10: $10 alone is a no-op too, and the table
      // stays in force.
      {"EE 8E 81 83 DB 87 B9 88 24 69 6F 6E 5F 31 5F 30 71 0A 21 05 B2 71 0A",
       "5 [$ion_1_0#10] | END"},
      // Annotated, or inside a container, it is an ordinary symbol.
      {"E4 81 84 71 02 B2 71 02", "$ion_1_0#2 [$ion_1_0#2] | END"},
  });
}

struct FailCase {
  const char* hex; // the whole stream when it starts with E0, otherwise after the marker
  const char* want;
};

const char kSystemTable[] =
    "$ion_shared_symbol_table::{name:\"$ion\",version:1,symbols:[\"$ion\",\"$ion_1_0\","
    "\"$ion_symbol_table\",\"name\",\"version\",\"imports\",\"symbols\",\"max_id\","
    "\"$ion_shared_symbol_table\"]}";

void expectFailures(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    std::string body = hex(c.hex);
    std::string bytes = (body.size() && static_cast<uint8_t>(body[0]) == 0xE0) ? body : kBvm + body;
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      Fixture f(bytes, chunk);
      dumpStream(*f.reader);
      ASSERT_NE(f.reader->failure(), nullptr) << c.hex;
      EXPECT_EQ(f.reader->failure()->text, c.want) << c.hex << " chunk " << chunk;
    }
  }
}

TEST(BinaryReader, InvalidTypeDescriptors) {
  expectFailures({
      {"12", "ion: invalid tag byte 0x12 (offset 4)"},
      {"1E 81 FF", "ion: invalid tag byte 0x1E (offset 4)"},
      {"30", "ion: invalid tag byte 0x30 (offset 4)"},
      {"60", "ion: invalid tag byte 0x60 (offset 4)"},
      {"61 00", "ion: invalid tag byte 0x61 (offset 4)"},
      {"E1 00", "ion: invalid tag byte 0xE1 (offset 4)"},
      {"E2 00 00", "ion: invalid tag byte 0xE2 (offset 4)"},
      {"EF", "ion: invalid tag byte 0xEF (offset 4)"},
      {"F0", "ion: invalid tag byte 0xF0 (offset 4)"},
      {"21 01 FE 81 00", "ion: invalid tag byte 0xFE (offset 6)"},
      {"B2 21 01 FF", "ion: invalid tag byte 0xFF (offset 7)"},
      {"41 00", "ion: syntax error: invalid float size (offset 4)"},
      {"4E 81 00", "ion: syntax error: invalid float size (offset 4)"},
  });
}

TEST(BinaryReader, MalformedContent) {
  expectFailures({
      {"E0 02 00 EA", "ion: unsupported version 2.0 (offset 0)"},
      {"21 01 E0 01 01 EA", "ion: unsupported version 1.1 (offset 6)"},
      {"E0 01 00 E0 0F", "ion: syntax error: invalid BVM: 0xE0 0x01 0x00 0xE0 (offset 0)"},
      {"B4 E0 01 00 EA", "ion: syntax error: invalid BVM in a container (offset 5)"},
      {"E6 81 86 E0 01 00 EA", "ion: syntax error: invalid BVM in a container (offset 7)"},
      {"31 00", "ion: syntax error: integer zero cannot be negative (offset 4)"},
      {"E4 81 84 31 00", "ion: syntax error: integer zero cannot be negative (offset 7)"},
      {"D1 80", "ion: syntax error: ordered structs cannot be empty (offset 4)"},
      {"B2 D1 80", "ion: syntax error: ordered structs cannot be empty (offset 5)"},
      {"B2 22 05 06", "ion: syntax error: value overruns its container: 8 vs 7 (offset 5)"},
      {"D1 81 84", "ion: syntax error: value overruns its container: 8 vs 7 (offset 7)"},
      {"D2 84 B1 21 01", "ion: syntax error: value overruns its container: 8 vs 7 (offset 6)"},
      {"E3 80 21 01", "ion: syntax error: malformed annotation (offset 4)"},
      {"E3 82 84 85", "ion: syntax error: malformed annotation (offset 4)"},
      {"E5 81 84 E3 81 84 10", "ion: syntax error: malformed annotation (offset 4)"},
      {"E3 81 84 00", "ion: syntax error: malformed annotation (offset 4)"},
      {"E3 81 84 2E 81 01", "ion: syntax error: malformed annotation (offset 4)"},
      {"E4 81 84 2E 81",
       "ion: syntax error: annotation wrapper indicates the enclosed value's length to be 2 but "
       "the enclosed value claims to have length 3 (offset 4)"},
      {"E5 81 84 21 05 10",
       "ion: syntax error: annotation wrapper indicates the enclosed value's length to be 3 but "
       "the enclosed value claims to have length 2 (offset 4)"},
      {"E3 81 84 21 05",
       "ion: syntax error: annotation wrapper indicates the enclosed value's length to be 1 but "
       "the enclosed value claims to have length 2 (offset 4)"},
      {"2E 7F 7F 7F 7F 7F 7F 7F 7F 7F FF", "ion: syntax error: varuint too large (offset 5)"},
      {"2E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 81 01",
       "ion: syntax error: varuint too large (offset 5)"},
      {"5B 7F 7F 7F 7F 7F 7F 7F 7F 7F FF 01", "ion: syntax error: varint too large (offset 5)"},
      {"55 08 00 00 00 80",
       "ion: syntax error: decimal exponent out of range: 2147483648 (offset 5)"},
      {"52 00 00", "ion: syntax error: value overruns its container: 8 vs 7 (offset 4)"},
      // Declared lengths near 2^64 must not wrap round to an end before their start.
      {"BC 2E 01 7F 7F 7F 7F 7F 7F 7F 7F FF 01",
       "ion: syntax error: value overruns its container: 18446744073709551615 vs 17 (offset 5)"},
      {"EE 8C 01 7F 7F 7F 7F 7F 7F 7F 7F FF 21 01",
       "ion: syntax error: malformed annotation (offset 4)"},
      {"0E 01 7F 7F 7F 7F 7F 7F 7F 7F FF 21 01", "ion: unexpected end of input (offset 17)"},
      {"66 80 0F D0 81 81 80",
       "ion: syntax error: invalid timestamp - Hour cannot be present without minute (offset 4)"},
      {"65 80 0F D0 89 9F",
       "ion: syntax error: invalid timestamp - day out of range: 31 (offset 9)"},
      {"65 80 0F D1 82 9D",
       "ion: syntax error: invalid timestamp - day out of range: 29 (offset 9)"},
      {"64 80 0F D0 8D",
       "ion: syntax error: invalid timestamp - month out of range: 13 (offset 8)"},
      {"63 80 00 80", "ion: syntax error: invalid timestamp - year out of range: 0 (offset 6)"},
      {"67 80 0F D0 81 81 98 80",
       "ion: syntax error: invalid timestamp - hour out of range: 24 (offset 10)"},
      {"64 0B A0 0F D0",
       "ion: syntax error: invalid timestamp - offset out of range: 1440 (offset 5)"},
      {"6A 80 0F D0 81 81 80 80 80 80 01",
       "ion: syntax error: invalid timestamp fraction: 1d0 (offset 14)"},
      {"6A 80 0F D0 81 81 80 80 80 C1 81",
       "ion: syntax error: invalid timestamp fraction: -1d-1 (offset 14)"},
      {"6A 80 0F D0 81 81 80 80 80 C1 0A",
       "ion: syntax error: invalid timestamp fraction: 10d-1 (offset 14)"},
      {"82 C3 28", "ion: syntax error: invalid UTF-8 in a string (offset 5)"},
      {"83 61 ED A0 80", "ion: syntax error: invalid UTF-8 in a string (offset 6)"},
      {"79 01 00 00 00 00 00 00 00 00", "ion: syntax error: symbol id too large (offset 4)"},
  });
}

// A time to the second with a one-byte offset and a two-byte year is read in one look; its
// components must meet the same bounds, and fail with the same texts, as in any other form.
TEST(BinaryReader, TimestampsOfTheCommonFormMeetEveryBound) {
  expectCases({
      {"68 80 0F E8 82 9D 97 BB BB", "ts | END"},          // 2024-02-29T23:59:59Z, a leap day
      {"68 80 4E 8F 8C 9F 80 80 80", "ts | END"},          // the year 9999, December 31st
      {"68 80 00 81 81 81 80 80 80", "ts | END"},          // the year 1, padded to two bytes
      {"68 FF 0F E8 81 81 80 80 80", "ts | END"},          // an offset of -63 minutes
      {"6B 80 0F E8 81 81 80 80 80 C3 01 F3", "ts | END"}, // .499 seconds
  });
  expectFailures({
      {"68 80 0F E7 82 9D 80 80 80",
       "ion: syntax error: invalid timestamp - day out of range: 29 (offset 9)"},
      {"68 80 0F E8 84 9F 80 80 80",
       "ion: syntax error: invalid timestamp - day out of range: 31 (offset 9)"},
      {"68 80 0F E8 81 80 80 80 80",
       "ion: syntax error: invalid timestamp - day out of range: 0 (offset 9)"},
      {"68 80 0F E8 80 81 80 80 80",
       "ion: syntax error: invalid timestamp - month out of range: 0 (offset 8)"},
      {"68 80 4E 90 81 81 80 80 80",
       "ion: syntax error: invalid timestamp - year out of range: 10000 (offset 6)"},
      {"68 80 00 80 81 81 80 80 80",
       "ion: syntax error: invalid timestamp - year out of range: 0 (offset 6)"},
      {"68 80 0F E8 81 81 98 80 80",
       "ion: syntax error: invalid timestamp - hour out of range: 24 (offset 10)"},
      {"68 80 0F E8 81 81 97 BC 80",
       "ion: syntax error: invalid timestamp - minute out of range: 60 (offset 11)"},
      {"68 80 0F E8 81 81 97 BB BC",
       "ion: syntax error: invalid timestamp - second out of range: 60 (offset 12)"},
      {"6B 80 0F E8 81 81 80 80 80 C3 03 E8",
       "ion: syntax error: invalid timestamp fraction: 1000d-3 (offset 14)"},
  });
}

// A fraction of a one-byte exponent and a one- or two-byte coefficient (milliseconds,
// microseconds) is judged in one look; at its edges and beyond them it must be accepted and
// refused exactly as the general reading does.
TEST(BinaryReader, TimestampFractionsOfEveryFormMeetOneRule) {
  expectCases({
      {"6A 80 0F E8 81 81 80 80 80 C1 09", "ts | END"},       // .9
      {"6B 80 0F E8 81 81 80 80 80 C2 00 63", "ts | END"},    // .99 with a leading zero byte
      {"6B 80 0F E8 81 81 80 80 80 C5 7F FF", "ts | END"},    // .32767
      {"6A 80 0F E8 81 81 80 80 80 C3 00", "ts | END"},       // zero, any precision
      {"6A 80 0F E8 81 81 80 80 80 83 80", "ts | END"},       // negative zero, exponent 3
      {"6C 80 0F E8 81 81 80 80 80 C6 01 E2 40", "ts | END"}, // .123456, three bytes
      {"6A 80 0F E8 81 81 80 80 80 FF 05", "ts | END"},       // exponent -63
  });
  expectFailures({
      {"6A 80 0F E8 81 81 80 80 80 C1 0A",
       "ion: syntax error: invalid timestamp fraction: 10d-1 (offset 14)"},
      {"6B 80 0F E8 81 81 80 80 80 C2 00 64",
       "ion: syntax error: invalid timestamp fraction: 100d-2 (offset 14)"},
      {"6A 80 0F E8 81 81 80 80 80 C0 01",
       "ion: syntax error: invalid timestamp fraction: 1d0 (offset 14)"},
      {"6A 80 0F E8 81 81 80 80 80 83 01",
       "ion: syntax error: invalid timestamp fraction: 1d3 (offset 14)"},
      {"6A 80 0F E8 81 81 80 80 80 C3 81",
       "ion: syntax error: invalid timestamp fraction: -1d-3 (offset 14)"},
      {"6C 80 0F E8 81 81 80 80 80 C5 01 86 A0",
       "ion: syntax error: invalid timestamp fraction: 100000d-5 (offset 14)"},
  });
}

TEST(BinaryReader, UnresolvableSymbolIdsNameTheTableInForce) {
  const std::string want =
      std::string("ion: Symbol token not found for SID '10' in symbol table ") + kSystemTable;
  expectFailures({
      {"71 0A", want.c_str()},
      {"D2 8A 10", want.c_str()},
      {"E3 81 8A 10", want.c_str()},
  });
  expectFailures(
      {{"78 FF FF FF FF FF FF FF FF",
        (std::string("ion: Symbol token not found for SID '-1' in symbol table ") + kSystemTable)
            .c_str()}});
}

TEST(BinaryReader, EndOfStream) {
  expectFailures({
      {"21", "ion: unexpected end of input (offset 5)"},
      {"B3 21 01", "ion: unexpected end of input (offset 7)"},
      {"E0 01", "ion: unexpected end of input (offset 2)"},
      {"2E", "ion: unexpected end of input (offset 5)"},
      {"0E 90 00", "ion: unexpected end of input (offset 7)"},
      {"E4 81", "ion: unexpected end of input (offset 6)"},
  });
}

// Local symbol table with one import of two unknown symbols and one declared symbol:
// $ion_symbol_table::{imports:[{name:"t", version:1, max_id:2}], symbols:["temp"]}
std::string lstWithImport() {
  std::string import = tv(0xD, field(4, str("t")) + field(5, uint8(1)) + field(8, uint8(2)));
  return annotated({3}, tv(0xD, field(6, tv(0xB, import)) + field(7, tv(0xB, str("temp")))));
}

TEST(BinaryReader, LocalSymbolTables) {
  const std::string lst = lstWithImport();
  const std::string localText =
      "$ion_symbol_table::{imports:[{name:\"t\",version:1,max_id:2}],symbols:[\"temp\"]}";
  struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {lst + sym(10) + sym(11) + sym(12) + annotated({12}, uint8(1)) + tv(0xD, field(12, uint8(2))),
       "?#10 ?#11 temp#12 1 {temp#12:2} | END"},
      // A top-level symbol is resolved within next(), since $ion_1_0 alone is a no-op there.
      {lst + sym(13), "| ion: Symbol token not found for SID '13' in symbol table " + localText},
      {lst + tv(0xB, sym(13)),
       "! | ion: Symbol token not found for SID '13' in symbol table " + localText},
      // The append form keeps the table in force and numbers on.
      {lst + annotated({3}, tv(0xD, field(6, sym(3)) + field(7, tv(0xB, str("more"))))) + sym(13) +
           sym(12),
       "more#13 temp#12 | END"},
      // Without the append form a table replaces the one in force.
      {lst + annotated({3}, tv(0xD, field(7, tv(0xB, str("more"))))) + sym(10), "more#10 | END"},
      // A version marker goes back to the system table.
      {lst + kBvm + sym(10),
       std::string("| ion: Symbol token not found for SID '10' in symbol table ") + kSystemTable},
      // Only a top-level struct whose first annotation is $ion_symbol_table is a table.
      {annotated({4, 3}, tv(0xD, field(7, tv(0xB, str("x"))))) + tv(0xB, lst),
       "{symbols#7:[\"x\"]} "
       "[{imports#6:[{name#4:\"t\",version#5:1,max_id#8:2}],symbols#7:[\"temp\"]}]"
       " | END"},
      {annotated({3}, tv(0xD, field(6, tv(0xB, tv(0xD, field(4, str("t"))))))) + sym(4),
       "| ion: import of shared table t/1 lacks a valid max_id, but an exact match was not found "
       "in the catalog"},
      {annotated({3}, tv(0xD, "")) + annotated({3}, std::string("\xDF")) + sym(9),
       "$ion_shared_symbol_table#9 | END"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpBytes(kBvm + c.bytes), c.want) << toHex(c.bytes);
    EXPECT_EQ(dumpBytes(kBvm + c.bytes, 1), c.want) << toHex(c.bytes);
  }
}

// At the top level next() returns as soon as the value's last byte is in, without waiting for
// (or reading) any byte after it; a container is complete once stepOut() has left it.
TEST(BinaryReader, CompleteValueNeedsNoFurtherInput) {
  const std::string values[] = {
      hex("21 05"),
      hex("0F"),
      hex("10"),
      str("hello"),
      annotated({4}, str("x")),
      hex("48 3F F8 00 00 00 00 00 00"),
      hex("68 80 0F D0 81 81 80 80 80"),
      tv(0xB, uint8(1) + uint8(2)),
      tv(0xD, field(4, tv(0xB, str("a")))),
      annotated({3}, tv(0xD, "")) + uint8(7), // a table, then the value
      hex("00 01 FF") + uint8(9),             // padding, then the value
  };
  for (const std::string& v : values) {
    Fixture f(kBvm + v + hex("21 01"), 1);
    ASSERT_TRUE(f.reader->next()) << toHex(v);
    dump(*f.reader);
    EXPECT_EQ(f.input->delivered(), kBvm.size() + v.size()) << toHex(v);
    EXPECT_EQ(f.reader->failure(), nullptr);
  }
}

// The same over a pipe whose writer stays open: a blocking read after the value would hang.
TEST(BinaryReader, CompleteValueOverAPipeDoesNotWaitForMore) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = kBvm + tv(0xD, field(4, tv(0xB, str("a") + uint8(3))));
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  FdInput input(fds[0], "pipe");
  auto reader = newBinaryReader(std::make_unique<ByteSource>(input));
  auto done = std::async(std::launch::async, [&] { return reader->next() ? dump(*reader) : "-"; });
  auto status = done.wait_for(std::chrono::seconds(20));
  close(fds[1]); // lets a reader that wrongly waits for more finish, so the test can end
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_EQ(done.get(), "{name#4:[\"a\",3]}");
  close(fds[0]);
}

TEST(BinaryReader, StreamsValuesFarLargerThanTheBuffer) {
  std::string blob(16u << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 131 + (i >> 12));
  std::string text;
  while (text.size() < 100000)
    text += "temp \xC3\xA9 \xF0\x9D\x84\x9E ";
  std::string list;
  for (int i = 0; i < 100000; ++i)
    list += uint8(static_cast<uint8_t>(i));

  // Chunk sizes that split multi-byte characters and headers across refills.
  for (size_t chunk : {size_t{4096}, size_t{1000}, size_t{7}}) {
    if (chunk == 7)
      blob.resize(1u << 20); // byte-sized reads of 16 MiB would only slow the test down
    Fixture f(kBvm + tv(0xA, blob) + str(text) + tv(0xB, list) + tv(0xA, blob) + uint8(42), chunk);
    Reader& r = *f.reader;
    std::string got;
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.readBytes(got));
    EXPECT_TRUE(got == blob) << "chunk " << chunk;
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.readBytes(got));
    EXPECT_EQ(got, text);
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.stepIn());
    size_t n = 0;
    Int v;
    while (r.next()) {
      ASSERT_TRUE(r.readInt(v));
      ASSERT_EQ(v.magnitude, n % 256);
      ++n;
    }
    ASSERT_TRUE(r.stepOut());
    EXPECT_EQ(n, 100000u);
    ASSERT_TRUE(r.next()); // the second blob is skipped unread
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.readInt(v));
    EXPECT_EQ(v.magnitude, 42u);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.failure(), nullptr);
  }
}

// readBytesView views a value that the buffer holds whole and copies a larger one into room;
// either way it shows the bytes that readBytes copies, and it fails where readBytes fails.
TEST(BinaryReader, ReadBytesViewShowsWhatReadBytesCopies) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{4000}, size_t{4096}, size_t{4097}, size_t{70000}}) {
    std::string bytes(n, 'a');
    for (size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<char>('a' + i % 26);
    for (size_t chunk : {SIZE_MAX, size_t{1000}}) {
      Fixture f(kBvm + str(bytes) + tv(0xA, bytes) + uint8(1), chunk);
      Reader& r = *f.reader;
      for (int value = 0; value < 2; ++value) {
        ASSERT_TRUE(r.next());
        std::string room;
        std::string_view view;
        ASSERT_TRUE(r.readBytesView(view, room)) << n;
        EXPECT_TRUE(view == bytes) << n << " bytes, chunk " << chunk;
        EXPECT_EQ(view.data() == room.data(), n > ByteSource::kCapacity) << n;
      }
      ASSERT_TRUE(r.next());
    }
  }
  for (const std::string& bad : {std::string("ab\xFF"), std::string(5000, 'a') + "\xC3"}) {
    Fixture copied(kBvm + str(bad)), viewed(kBvm + str(bad));
    std::string room;
    std::string_view view;
    ASSERT_TRUE(copied.reader->next());
    ASSERT_TRUE(viewed.reader->next());
    EXPECT_FALSE(copied.reader->readBytes(room));
    EXPECT_FALSE(viewed.reader->readBytesView(view, room));
    ASSERT_NE(viewed.reader->failure(), nullptr);
    EXPECT_EQ(viewed.reader->failure()->text, copied.reader->failure()->text);
    EXPECT_NE(viewed.reader->failure()->text.find("invalid UTF-8 in a string"), std::string::npos);
  }
}

TEST(BinaryReader, StepOutSkipsUnreadContentAndReportsWhatItMeets) {
  const std::string big(10000, 'x');
  Fixture f(kBvm + tv(0xD, field(4, str(big)) + field(5, uint8(1))) + uint8(2) +
            tv(0xB, uint8(3) + str(big)).substr(0, 200));
  Reader& r = *f.reader;
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.stepIn());
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.fieldName().text, "name");
  ASSERT_TRUE(r.stepOut());
  ASSERT_TRUE(r.next());
  EXPECT_EQ(dump(r), "2");
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.stepIn());
  ASSERT_TRUE(r.next());
  EXPECT_FALSE(r.stepOut());
  ASSERT_NE(r.failure(), nullptr);
  EXPECT_EQ(r.failure()->text, "ion: unexpected end of input (offset " +
                                   std::to_string(kBvm.size() + 10010 + 2 + 200) + ")");
}

TEST(BinaryReader, TerminalStateRepeatsWithoutReading) {
  struct {
    std::string bytes;
    std::string failText;
    const char* want;
  } cases[] = {
      {kBvm + hex("21 01"), "", nullptr},
      {kBvm + hex("21 01 12 21 01 21 02"), "", "ion: invalid tag byte 0x12 (offset 6)"},
      {kBvm + hex("21 01 B4 21 01"), "read /dev/ttyS1: input/output error",
       "ion: i/o error: read /dev/ttyS1: input/output error"},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    Fixture f(c.bytes, 1, c.failText);
    dumpStream(*f.reader);
    const size_t delivered = f.input->delivered();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(f.reader->next());
      EXPECT_FALSE(f.reader->stepIn());
      if (c.want) {
        ASSERT_NE(f.reader->failure(), nullptr);
        EXPECT_EQ(f.reader->failure()->text, c.want);
      } else {
        EXPECT_EQ(f.reader->failure(), nullptr);
      }
    }
    EXPECT_EQ(f.input->delivered(), delivered);
  }
}

TEST(BinaryReader, BoundsFailInsteadOfExhaustingMemory) {
  std::string nested = uint8(1);
  for (size_t i = 0; i < kMaxDepth; ++i)
    nested = tv(0xB, nested);
  EXPECT_EQ(dumpBytes(kBvm + nested).substr(0, 20), "[[[[[[[[[[[[[[[[[[[[");
  EXPECT_EQ(dumpBytes(kBvm + tv(0xB, nested)),
            "! | ion: value nested too deeply: more than 200 levels (offset 525)");

  EXPECT_EQ(dumpBytes(kBvm + hex("2E") + varUInt(kMaxValueBytes + 1)),
            "| ion: value too large: more than 16777216 bytes (offset 4)");

  std::string digits(1702, '\x01');
  EXPECT_EQ(dumpBytes(kBvm + tv(0x2, digits)),
            "! | ion: number too large: more than 4096 digits (offset 7)");
  EXPECT_EQ(dumpBytes(kBvm + tv(0x5, "\x80" + digits)),
            "! | ion: number too large: more than 4096 digits (offset 8)");
  // 1700 bytes of 0xFF make 4095 digits, 1701 make 4097.
  std::string most(1700, '\xFF');
  EXPECT_EQ(dumpBytes(kBvm + tv(0x2, most)).size(), 4095u + 6);
  most.push_back('\xFF');
  EXPECT_EQ(dumpBytes(kBvm + tv(0x2, most)),
            "! | ion: number too large: more than 4096 digits (offset 7)");

  std::string many(kMaxValueCount, '\x0F');
  EXPECT_EQ(dumpBytes(kBvm + tv(0xB, many)),
            "! | ion: too many values: more than 1048576 in one top-level value (offset 1048583)");
  many.pop_back();
  EXPECT_EQ(dumpBytes(kBvm + tv(0xB, many)).size(), 5 * many.size() + 7);
}

TEST(BinaryScan, Utf8Check) {
  struct {
    const char* hex;
    size_t want;
  } cases[] = {
      {"", 0},
      {"61 62 63 64 65 66 67 68 69", 9},
      {"C3 A9 E2 82 AC F0 9D 84 9E F4 8F BF BF", 13},
      {"C0 80", 0},                   // overlong
      {"61 E0 9F BF", 1},             // overlong
      {"ED A0 80", 0},                // surrogate
      {"F4 90 80 80", 0},             // above U+10FFFF
      {"61 62 63 64 65 66 67 C3", 7}, // cut short
      {"E2 28 A1", 0},
      {"FF", 0},
  };
  for (const auto& c : cases) {
    std::string s = hex(c.hex);
    EXPECT_EQ(scan::invalidUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size()), c.want)
        << c.hex;
  }
}

std::vector<std::filesystem::path> corpusFiles(const char* dir) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path root =
      std::filesystem::path(IONRELAY_ION_TESTS_DIR) / dir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().extension() == ".10n")
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BinaryReader, ConformanceCorpus) {
  auto good = corpusFiles("good");
  auto bad = corpusFiles("bad");
  ASSERT_FALSE(good.empty()) << "no conformance corpus at " << IONRELAY_ION_TESTS_DIR;
  ASSERT_FALSE(bad.empty());
  for (const auto& p : good) {
    std::string out = dumpBytes(readFile(p));
    EXPECT_TRUE(out.ends_with("| END"))
        << p << ": " << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  }
  for (const auto& p : bad) {
    Fixture f(readFile(p));
    dumpStream(*f.reader);
    EXPECT_NE(f.reader->failure(), nullptr) << p;
  }
}

// Damaged versions of valid streams must fail or read cleanly, never crash or over-read
// (ASan watches the buffer edges).
TEST(BinaryReader, DamagedInputNeverCrashes) {
  auto good = corpusFiles("good");
  good.push_back("");
  std::mt19937 rng(12345);
  for (const auto& p : good) {
    std::string base = p.empty() ? kBvm + lstWithImport() + sym(12) : readFile(p);
    if (base.size() > 4096)
      continue;
    for (int i = 0; i < 60; ++i) {
      std::string s = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && s.size() > 4; ++e) {
        size_t at = 4 + rng() % (s.size() - 4);
        switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.insert(at, 1, static_cast<char>(rng()));
        }
      }
      Fixture f(s, 1 + rng() % 8);
      std::string out = dumpStream(*f.reader);
      EXPECT_FALSE(out.empty());
    }
  }
}

} // namespace
} // namespace ion
