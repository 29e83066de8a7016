// What the writer produces reads back through the gateway's own readers as the same values, in
// both encodings, fed whole and a byte at a time.
#include <bit>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "ion/input.h"
#include "ion/reader.h"
#include "ion/writer.h"

namespace ion {
namespace {

// Indexed by static_cast<int>(r.type()), so the order must match the Type enumerators from kNull
// to kStruct.
const char* kTypeNames[] = {"null",   "bool", "int",  "float", "decimal", "timestamp", "symbol",
                            "string", "clob", "blob", "list",  "sexp",    "struct"};

// Appends piece by piece: GCC 12 at -O3 misreports "literal" + std::string as overlapping.
void putInt(std::string& out, const Int& v) {
  out += v.negative ? " -" : " ";
  out += v.digits.empty() ? std::to_string(v.magnitude) : v.digits;
}

// Symbols and field names that have no text print as $ and their ID, for example $0.
void putSid(std::string& out, int64_t sid) {
  out += '$';
  out += std::to_string(sid);
}

// One line per value in a canonical form that keeps everything the reader exposes: field
// names, exact numbers (float bits), symbol text and IDs, bytes. Failures end the dump.
void dumpLevel(Reader& r, std::string& out, int depth, bool inStruct) {
  while (r.next()) {
    out.append(depth * 2, ' ');
    if (inStruct) {
      const FieldName& f = r.fieldName();
      if (f.text) {
        out += *f.text;
      } else {
        putSid(out, f.sid);
      }
      out += ": ";
    }
    out += kTypeNames[static_cast<int>(r.type())];
    if (r.isNull()) {
      out += " null\n";
      continue;
    }
    // ok records whether the read succeeded. A failed read puts FAILED and the failure text on the
    // value's line instead of ending the dump there.
    bool ok = true;
    bool inner = false;
    switch (r.type()) {
    case Type::kNull:
      break;
    case Type::kBool: {
      bool b;
      ok = r.readBool(b);
      out += b ? " true" : " false";
      break;
    }
    case Type::kInt: {
      Int v;
      ok = r.readInt(v);
      putInt(out, v);
      break;
    }
    case Type::kFloat: {
      double d;
      ok = r.readFloat(d);
      char buf[32];
      std::snprintf(buf, sizeof buf, " %016llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
      // NaN is printed as nan instead of its bits, so any NaN pattern either encoding reads back
      // gives the same line.
      out += std::isnan(d) ? " nan" : buf;
      break;
    }
    case Type::kDecimal: {
      Decimal v;
      ok = r.readDecimal(v);
      putInt(out, v.coefficient);
      out += 'd';
      out += std::to_string(v.exponent);
      break;
    }
    case Type::kTimestamp:
      ok = r.readTimestamp();
      break;
    case Type::kSymbol: {
      Symbol s;
      ok = r.readSymbol(s);
      out += ' ';
      if (s.text) {
        out += '\'';
        out += *s.text;
        out += '\'';
      } else {
        putSid(out, s.sid);
      }
      break;
    }
    case Type::kString:
    case Type::kClob:
    case Type::kBlob: {
      std::string b;
      ok = r.readBytes(b);
      out += " \"" + b + "\"";
      break;
    }
    case Type::kList:
    case Type::kSexp:
    case Type::kStruct:
      out += "\n";
      inner = r.type() == Type::kStruct;
      // The container's line is already ended. If stepIn or stepOut fails, a FAILED line follows,
      // and continue skips the per-value line end below.
      ok = r.stepIn();
      if (ok) {
        dumpLevel(r, out, depth + 1, inner);
        ok = r.stepOut();
      }
      if (!ok) {
        out += "FAILED: " + (r.failure() ? r.failure()->text : "?") + "\n";
      }
      continue;
    }
    out += ok ? "\n" : " FAILED: " + (r.failure() ? r.failure()->text : "?") + "\n";
  }
  // A failure that stopped next() is written after the values read so far, so failure text always
  // ends the dump.
  if (r.failure()) {
    out += "FAILED: " + r.failure()->text + "\n";
  }
}

// The same call reads the text and the binary streams the test passes it, so equal dumps mean both
// encodings carry the same values.
std::string dump(const std::string& stream, size_t chunk) {
  MemoryInput input(stream, chunk);
  std::unique_ptr<Reader> reader = newReader(input);
  std::string out;
  dumpLevel(*reader, out, 0, false);
  return out;
}

// A test name, a function that writes its values through any Writer, and the dump expected when
// they are read back.
struct Case {
  const char* name;
  std::function<void(Writer&)> write;
  const char* expected;
};

// Writing this struct twice, as the first case does, makes the second value use only symbols the
// first one declared. The float32 -1.5f dumps as bff8000000000000, the bits of the double -1.5.
void sensorValue(Writer& w, int seq) {
  w.beginStruct();
  w.fieldName("time");
  w.writeTimestamp("2024-05-01T12:34:56.789+02:00");
  w.fieldName("seq");
  w.writeInt(seq);
  w.fieldName("temperature");
  w.writeDecimal("2137", -2);
  w.fieldName("vibration");
  w.beginList();
  w.writeFloat(0.25);
  w.writeFloat32(-1.5f);
  w.end();
  w.fieldName("status");
  w.writeSymbol("ok");
  w.fieldName("device");
  w.writeString("sim-1");
  w.end();
}

const Case kCases[] = {
    {"sensor_values_share_one_table",
     [](Writer& w) {
       sensorValue(w, 1);
       sensorValue(w, 2);
     },
     "struct\n  time: timestamp\n  seq: int 1\n  temperature: decimal 2137d-2\n"
     "  vibration: list\n    float 3fd0000000000000\n    float bff8000000000000\n"
     "  status: symbol 'ok'\n  device: string \"sim-1\"\n"
     "struct\n  time: timestamp\n  seq: int 2\n  temperature: decimal 2137d-2\n"
     "  vibration: list\n    float 3fd0000000000000\n    float bff8000000000000\n"
     "  status: symbol 'ok'\n  device: string \"sim-1\"\n"},
    {"numbers_at_the_edges",
     [](Writer& w) {
       w.writeInt(INT64_MIN);
       w.writeBigInt("-123456789012345678901234567890");
       w.writeDecimal("-0", -3);
       w.writeDecimal("99999999999999999999", 40);
       // 5e-324 is the smallest subnormal double, whose bits are 0000000000000001, so any rounding
       // in either writer would show.
       w.writeFloat(5e-324);
       // Read back as a double, 0.1f keeps the float's own value (3fb99999a0000000), not that of
       // the double 0.1.
       w.writeFloat32(0.1f);
       w.writeFloat(std::nan(""));
       w.writeFloat(-HUGE_VAL);
     },
     "int -9223372036854775808\nint -123456789012345678901234567890\ndecimal -0d-3\n"
     "decimal 99999999999999999999d40\nfloat 0000000000000001\nfloat 3fb99999a0000000\n"
     "float nan\nfloat fff0000000000000\n"},
    {"symbols_new_in_later_values_and_after_a_marker",
     [](Writer& w) {
       w.writeSymbol("a");
       w.annotate("x");
       w.writeSymbol("b c");
       // The symbol null must read back as a symbol, not as a null value.
       w.writeSymbol("null");
       // At the top level a quoted $ion_1_0 is a no-op system value, so it goes in a list.
       w.beginList();
       w.writeSymbol("$ion_1_0");
       w.end();
       // After the marker, "b c" is written again and must still dump with its text, so the writer
       // declares it anew.
       w.writeVersionMarker();
       w.writeSymbol("b c");
       w.writeSymbol("name");
       // Symbol ID 0 has no text and reads back as $0.
       w.writeSymbolId(0);
     },
     "symbol 'a'\nsymbol 'b c'\nsymbol 'null'\nlist\n  symbol '$ion_1_0'\nsymbol 'b c'\n"
     "symbol 'name'\nsymbol $0\n"},
    {"text_kinds",
     [](Writer& w) {
       w.beginSexp();
       // Quote, backslash, line feed, tab, a control byte and UTF-8 must all come back as the same
       // raw bytes.
       w.writeString("q\"\\\n\t\x01\xC3\xA9");
       w.writeClob("\x01\x7F\xFF}");
       w.writeBlob("hello");
       w.writeNull(Type::kBlob);
       w.end();
     },
     "sexp\n  string \"q\"\\\n\t\x01\xC3\xA9\"\n  clob \"\x01\x7F\xFF}\"\n"
     "  blob \"hello\"\n  blob null\n"},
    {"timestamps_of_every_precision",
     [](Writer& w) {
       w.beginList();
       // One timestamp at each precision, together with the smallest and largest years, the
       // largest offset and a nine-digit fraction.
       for (const char* t : {"2024T", "2024-02T", "2024-02-29", "1999-12-31T23:59-00:00",
                             "0001-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999999999+23:59"}) {
         w.writeTimestamp(t);
       }
       w.end();
     },
     "list\n  timestamp\n  timestamp\n  timestamp\n  timestamp\n  timestamp\n  timestamp\n"},
    {"nesting_and_field_names",
     [](Writer& w) {
       w.beginStruct();
       w.fieldName("two words");
       w.beginStruct();
       // An empty field name dumps as nothing before the colon (": list").
       w.fieldName("");
       w.annotate("a");
       w.beginList();
       w.end();
       w.end();
       // A field named true must come back as a name, not as the keyword.
       w.fieldName("true");
       w.writeBool(true);
       w.end();
     },
     "struct\n  two words: struct\n    : list\n  true: bool true\n"},
};

class RoundTrip : public testing::TestWithParam<Case> {};

// Each case is written once to each writer. Both must finish without error, and each stream, read
// whole and a byte at a time, must give the expected dump.
TEST_P(RoundTrip, BothEncodingsReadBackTheSameValues) {
  TextWriter text;
  BinaryWriter binary;
  GetParam().write(text);
  GetParam().write(binary);
  auto t = text.finish();
  auto b = binary.finish();
  ASSERT_TRUE(t.ok()) << t.error().text;
  ASSERT_TRUE(b.ok()) << b.error().text;
  std::string expected = GetParam().expected;
  for (size_t chunk : {SIZE_MAX, size_t{1}}) {
    EXPECT_EQ(dump(t.value(), chunk), expected) << "text, chunk " << chunk << ":\n" << t.value();
    EXPECT_EQ(dump(b.value(), chunk), expected) << "binary, chunk " << chunk;
  }
}

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Writer, RoundTrip, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ion
