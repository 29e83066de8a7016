// The writer's exact output in both encodings. Binary bytes were worked out by hand from the
// Ion binary format (type descriptor, VarUInt/VarInt and Int fields, UTC timestamps).
#include "ion/writer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace ion {
namespace {

// Formats bytes as pairs of uppercase hex digits separated by single spaces: "\x01\xAB" gives "01
// AB", the form the expectations use.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<uint8_t>(ch);
    if (!out.empty()) {
      out += ' ';
    }
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The four bytes that open every binary stream. The symbol test below shows writeVersionMarker
// writing them again.
const std::string kMarker = "E0 01 00 EA";

// name labels the instance, and write makes exactly one top-level value, which both writers
// receive.
struct ValueCase {
  const char* name;
  std::function<void(Writer&)> write;
  const char* text;   // without the line feed that ends every top-level text value
  const char* binary; // after the version marker; no symbol table is involved
};

// Values that need no local symbol table, so the binary stream is the marker and the value.
const ValueCase kValues[] = {
    {"null", [](Writer& w) { w.writeNull(); }, "null", "0F"},
    {"typed_null", [](Writer& w) { w.writeNull(Type::kInt); }, "null.int", "2F"},
    {"null_struct", [](Writer& w) { w.writeNull(Type::kStruct); }, "null.struct", "DF"},
    {"bool", [](Writer& w) { w.writeBool(true); }, "true", "11"},
    {"int_zero", [](Writer& w) { w.writeInt(0); }, "0", "20"},
    {"int_negative", [](Writer& w) { w.writeInt(-1); }, "-1", "31 01"},
    {"int_two_bytes", [](Writer& w) { w.writeInt(256); }, "256", "22 01 00"},
    {"int_min", [](Writer& w) { w.writeInt(std::numeric_limits<int64_t>::min()); },
     "-9223372036854775808", "38 80 00 00 00 00 00 00 00"},
    {"big_int_2_pow_64", [](Writer& w) { w.writeBigInt("18446744073709551616"); },
     "18446744073709551616", "29 01 00 00 00 00 00 00 00 00"},
    {"big_int_negative_zero_is_zero", [](Writer& w) { w.writeBigInt("-000"); }, "0", "20"},
    {"float", [](Writer& w) { w.writeFloat(1.5); }, "1.5e0", "48 3F F8 00 00 00 00 00 00"},
    {"float_exponent", [](Writer& w) { w.writeFloat(1e300); }, "1e+300",
     "48 7E 37 E4 3C 88 00 75 9C"},
    {"float_negative_zero", [](Writer& w) { w.writeFloat(-0.0); }, "-0e0",
     "48 80 00 00 00 00 00 00 00"},
    {"float32", [](Writer& w) { w.writeFloat32(1.5f); }, "1.5e0", "44 3F C0 00 00"},
    // 0.1f is not 0.1: text shows the float's exact value so both encodings read back alike.
    {"float32_inexact", [](Writer& w) { w.writeFloat32(0.1f); }, "0.10000000149011612e0",
     "44 3D CC CC CD"},
    {"nan", [](Writer& w) { w.writeFloat(std::nan("")); }, "nan", "48 7F F8 00 00 00 00 00 00"},
    {"negative_infinity", [](Writer& w) { w.writeFloat(-HUGE_VAL); }, "-inf",
     "48 FF F0 00 00 00 00 00 00"},
    {"decimal", [](Writer& w) { w.writeDecimal("2137", -2); }, "21.37", "53 C2 08 59"},
    {"decimal_leading_zeros", [](Writer& w) { w.writeDecimal("5", -3); }, "0.005", "52 C3 05"},
    {"decimal_positive_exponent_top_bit", [](Writer& w) { w.writeDecimal("128", 3); }, "128d3",
     "53 83 00 80"},
    {"decimal_zero", [](Writer& w) { w.writeDecimal("0", 0); }, "0d0", "50"},
    {"decimal_negative_zero_kept", [](Writer& w) { w.writeDecimal("-0", -1); }, "-0.0", "52 C1 80"},
    {"decimal_tiny_exponent", [](Writer& w) { w.writeDecimal("-7", -20); }, "-7d-20", "52 D4 87"},
    {"timestamp_utc", [](Writer& w) { w.writeTimestamp("2000-01-01T00:00:00Z"); },
     "2000-01-01T00:00:00Z", "68 80 0F D0 81 81 80 80 80"},
    {"timestamp_zero_fraction", [](Writer& w) { w.writeTimestamp("2000-01-01T00:00:00.00Z"); },
     "2000-01-01T00:00:00.00Z", "69 80 0F D0 81 81 80 80 80 C2"},
    {"timestamp_fraction", [](Writer& w) { w.writeTimestamp("2000-01-01T00:00:00.250Z"); },
     "2000-01-01T00:00:00.250Z", "6B 80 0F D0 81 81 80 80 80 C3 00 FA"},
    // Binary holds UTC: 00:30 at +01:00 is 23:30 the day before, the offset 60 beside it.
    {"timestamp_offset_crosses_year", [](Writer& w) { w.writeTimestamp("2000-01-01T00:30+01:00"); },
     "2000-01-01T00:30+01:00", "67 BC 0F CF 8C 9F 97 9E"},
    // An offset of 90 needs a second VarInt byte, since the first holds only six bits.
    {"timestamp_two_byte_offset", [](Writer& w) { w.writeTimestamp("2000-01-01T01:30:00+01:30"); },
     "2000-01-01T01:30:00+01:30", "69 00 DA 0F D0 81 81 80 80 80"},
    {"timestamp_unknown_offset", [](Writer& w) { w.writeTimestamp("2000-01-01T00:00-00:00"); },
     "2000-01-01T00:00-00:00", "67 C0 0F D0 81 81 80 80"},
    {"timestamp_year", [](Writer& w) { w.writeTimestamp("2024T"); }, "2024T", "63 C0 0F E8"},
    {"timestamp_leap_day", [](Writer& w) { w.writeTimestamp("2024-02-29"); }, "2024-02-29",
     "65 C0 0F E8 82 9D"},
    {"timestamp_fields",
     [](Writer& w) {
       // fraction holds only the digits after the point, so "7" prints as .7, and offsetMinutes
       // -120 prints as -02:00.
       TimestampFields t;
       t.year = 2024;
       t.month = 5;
       t.day = 1;
       t.hour = 12;
       t.minute = 34;
       t.second = 56;
       t.fraction = "7";
       t.offsetMinutes = -120;
       w.writeTimestamp(t);
     },
     "2024-05-01T12:34:56.7-02:00", "6B 40 F8 0F E8 85 81 8E A2 B8 C1 07"},
    {"system_symbol", [](Writer& w) { w.writeSymbol("name"); }, "name", "71 04"},
    {"symbol_id_zero", [](Writer& w) { w.writeSymbolId(0); }, "$0", "70"},
    {"symbol_id_beyond_table", [](Writer& w) { w.writeSymbolId(300); }, "$300", "72 01 2C"},
    {"string_empty", [](Writer& w) { w.writeString(""); }, "\"\"", "80"},
    {"string_escapes", [](Writer& w) { w.writeString("a\"\\\n\x01"); }, R"("a\"\\\n\x01")",
     "85 61 22 5C 0A 01"},
    {"string_utf8_kept",
     [](Writer& w) {
       // The literal is split because a hex escape takes every hex digit that follows it, so C
       // would join \xB0.
       w.writeString("\xC2\xB0"
                     "C");
     },
     "\"\xC2\xB0"
     "C\"",
     "83 C2 B0 43"},
    {"string_long_length", [](Writer& w) { w.writeString("abcdefghijklmn"); }, "\"abcdefghijklmn\"",
     "8E 8E 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E"},
    {"clob", [](Writer& w) { w.writeClob(std::string_view("\0A\x80\"", 4)); },
     R"({{"\x00A\x80\""}})", "94 00 41 80 22"},
    {"blob", [](Writer& w) { w.writeBlob("\x01\x02\x03\x04"); }, "{{AQIDBA==}}", "A4 01 02 03 04"},
    {"blob_empty", [](Writer& w) { w.writeBlob(""); }, "{{}}", "A0"},
    {"empty_containers",
     [](Writer& w) {
       // A sexp and a struct nested in a list. Text writes them with commas and no spaces.
       w.beginList();
       w.beginSexp();
       w.end();
       w.beginStruct();
       w.end();
       w.end();
     },
     "[(),{}]", "B2 C0 D0"},
    {"struct_system_fields",
     [](Writer& w) {
       w.beginStruct();
       w.fieldName("name");
       w.writeInt(1);
       // fieldNameId names the field by ID, which text shows as $5.
       w.fieldNameId(5);
       w.beginSexp();
       w.writeInt(2);
       w.writeBool(false);
       w.end();
       w.end();
     },
     "{name:1,$5:(2 false)}", "D8 84 21 01 85 C3 21 02 10"},
    {"annotation_by_id",
     [](Writer& w) {
       // Annotations given by ID are written in text as $4::$5:: ahead of the value.
       w.annotateId(4);
       w.annotateId(5);
       w.writeInt(7);
     },
     "$4::$5::7", "E5 82 84 85 21 07"},
};

class ValueTest : public testing::TestWithParam<ValueCase> {};

// Every top-level text value ends with a line feed, which the expectation adds here.
TEST_P(ValueTest, Text) {
  TextWriter w;
  GetParam().write(w);
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value(), std::string(GetParam().text) + "\n");
}

// With no symbol table needed, the stream is exactly the marker followed by the case's bytes.
TEST_P(ValueTest, Binary) {
  BinaryWriter w;
  GetParam().write(w);
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(hex(out.value()), kMarker + " " + GetParam().binary);
}

INSTANTIATE_TEST_SUITE_P(Writer, ValueTest, testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

// Bare symbols are only those that read back as the same symbol, such as ok, _a$1 and int.
// Keywords, $ion_1_0 and $n forms, text holding a space, the empty text, operator-like text and
// text starting with a digit are all quoted, and an apostrophe inside is escaped.
TEST(TextWriter, QuotesSymbolsThatWouldReadBackAsSomethingElse) {
  TextWriter w;
  w.beginList();
  for (const char* s : {"ok", "_a$1", "null", "true", "nan", "$ion_1_0", "$12", "a b", "it's", "",
                        "+inf", "1a", "int"}) {
    w.writeSymbol(s);
  }
  w.end();
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value(),
            R"([ok,_a$1,'null','true','nan','$ion_1_0','$12','a b','it\'s','','+inf','1a',int])"
            "\n");
}

// Each top-level value, the version marker included, ends with its own line feed. Inside a struct
// the fields are joined by commas on one line, and field names and annotations that need quotes
// get them.
TEST(TextWriter, TopLevelValuesStandOnLinesOfTheirOwn) {
  TextWriter w;
  w.writeInt(1);
  w.annotate("a b");
  w.writeSymbol("x");
  w.writeVersionMarker();
  w.beginStruct();
  w.fieldName("k");
  w.annotate("u");
  w.writeString("v");
  w.fieldName("two words");
  w.writeNull();
  w.end();
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value(), "1\n'a b'::x\n$ion_1_0\n{k:u::\"v\",'two words':null}\n");
}

// The first value declares its symbols in a fresh table; a later value adds only its new ones
// in a table that imports the current one; a version marker starts over.
TEST(BinaryWriter, DeclaresEachSymbolOnceJustBeforeTheValueThatFirstUsesIt) {
  BinaryWriter w;
  // The first use of ok declares it in a table placed before this value.
  w.writeSymbol("ok");
  w.annotate("ok");
  w.writeSymbol("no");
  // ok is already declared, so only the value itself is written.
  w.writeSymbol("ok");
  w.writeVersionMarker();
  // The marker forgets earlier symbols, so no is declared again in a fresh table.
  w.writeSymbol("no");
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(hex(out.value()),
            kMarker +
                // $ion_symbol_table::{symbols:["ok"]}, then ok ($10)
                " E8 81 83 D5 87 B3 82 6F 6B 71 0A"
                // $ion_symbol_table::{imports:$ion_symbol_table, symbols:["no"]}, then ok::no
                " EB 81 83 D8 86 71 03 87 B3 82 6E 6F E4 81 8A 71 0B"
                // nothing new: ok alone
                " 71 0A"
                // a new marker and a fresh table: no is $10 again
                " E0 01 00 EA E8 81 83 D5 87 B3 82 6E 6F 71 0A");
}

// Seven two-byte ints make 14 bytes of content, too long for the type byte to hold, so the list
// needs a separate length field.
TEST(BinaryWriter, LongContainersUseALengthField) {
  BinaryWriter w;
  w.beginList();
  for (int i = 0; i < 7; ++i) {
    w.writeInt(i + 1);
  }
  w.end();
  auto out = w.finish();
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(hex(out.value()), kMarker + " BE 8E 21 01 21 02 21 03 21 04 21 05 21 06 21 07");
}

// take() returns an empty string before any value is complete, even in binary. With the list still
// open, it returns only the 1 that was completed, in binary with the marker before it. finish()
// then returns only what take() had not yet handed over, and the marker is not repeated.
TEST(Writer, TakeHandsOverCompletedValuesOnly) {
  for (bool binary : {false, true}) {
    std::unique_ptr<Writer> w;
    if (binary) {
      w = std::make_unique<BinaryWriter>();
    } else {
      w = std::make_unique<TextWriter>();
    }
    auto empty = w->take();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), "");
    w->writeInt(1);
    w->beginList();
    w->writeInt(2);
    auto first = w->take();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(hex(first.value()), binary ? kMarker + " 21 01" : hex("1\n"));
    w->end();
    auto second = w->finish();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(hex(second.value()), binary ? "B2 21 02" : hex("[2]\n"));
  }
}

// finish() on a writer that wrote nothing still returns the marker.
TEST(BinaryWriter, EmptyStreamIsTheMarkerAlone) {
  BinaryWriter w;
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(hex(out.value()), kMarker);
}

// A call sequence that breaks a writer rule, and the exact error text that both writers must
// report for it.
struct MisuseCase {
  const char* name;
  std::function<void(Writer&)> write;
  const char* error;
};

const MisuseCase kMisuses[] = {
    {"value_in_struct_without_field_name",
     [](Writer& w) {
       w.beginStruct();
       w.writeInt(1);
     },
     "ion writer: a value in a struct needs a field name"},
    {"end_with_nothing_open", [](Writer& w) { w.end(); },
     "ion writer: end() with no container open"},
    {"field_name_at_top_level", [](Writer& w) { w.fieldName("a"); },
     "ion writer: a field name only stands directly in a struct, before a value"},
    {"field_name_in_list",
     [](Writer& w) {
       w.beginList();
       w.fieldName("a");
     },
     "ion writer: a field name only stands directly in a struct, before a value"},
    {"field_name_without_value",
     [](Writer& w) {
       w.beginStruct();
       w.fieldName("a");
       w.end();
     },
     "ion writer: a field name or annotations without a value"},
    {"open_container_at_finish", [](Writer& w) { w.beginList(); },
     "ion writer: the stream ends inside a value"},
    {"annotation_at_finish", [](Writer& w) { w.annotate("a"); },
     "ion writer: the stream ends inside a value"},
    {"bad_digits", [](Writer& w) { w.writeBigInt("12a"); },
     "ion writer: not a decimal integer: '12a'"},
    {"empty_digits", [](Writer& w) { w.writeDecimal("-", 0); },
     "ion writer: not a decimal integer: '-'"},
    {"no_leap_day", [](Writer& w) { w.writeTimestamp("2023-02-29"); },
     "ion writer: invalid timestamp '2023-02-29'"},
    {"month_out_of_range",
     [](Writer& w) {
       // Only month is set, and 13 is rejected with a message naming that field, not the whole
       // timestamp text.
       TimestampFields t;
       t.month = 13;
       w.writeTimestamp(t);
     },
     "ion writer: invalid timestamp: month out of range"},
    // 0001-01-01T00:00+00:01 is in year 0 at UTC, which binary cannot hold.
    {"instant_before_year_1", [](Writer& w) { w.writeTimestamp("0001-01-01T00:00+00:01"); },
     "ion writer: invalid timestamp '0001-01-01T00:00+00:01'"},
    {"overlong_utf8", [](Writer& w) { w.writeString("\xC0\x80"); },
     "ion writer: string is not valid UTF-8"},
    {"surrogate_in_symbol", [](Writer& w) { w.writeSymbol("\xED\xA0\x80"); },
     "ion writer: symbol text is not valid UTF-8"},
    {"truncated_utf8_field_name",
     [](Writer& w) {
       w.beginStruct();
       w.fieldName("\xE2\x82");
     },
     "ion writer: field name is not valid UTF-8"},
    {"marker_in_container",
     [](Writer& w) {
       w.beginList();
       w.writeVersionMarker();
     },
     "ion writer: a version marker only stands between top-level values"},
    {"negative_symbol_id", [](Writer& w) { w.writeSymbolId(-1); },
     "ion writer: negative symbol ID"},
};

class MisuseTest : public testing::TestWithParam<MisuseCase> {};

// The first failure sticks: later calls change nothing and both take() and finish() report it.
TEST_P(MisuseTest, FailsWithItsTextInBothEncodings) {
  for (bool binary : {false, true}) {
    std::unique_ptr<Writer> w;
    if (binary) {
      w = std::make_unique<BinaryWriter>();
    } else {
      w = std::make_unique<TextWriter>();
    }
    // A valid value written first must not be returned: finish() gives only the error.
    w->writeInt(1);
    GetParam().write(*w);
    auto out = w->finish();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text, GetParam().error);
    // Writing after the failure neither clears the error nor adds output, so take() reports the
    // same text.
    w->writeInt(2);
    auto later = w->take();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().text, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, MisuseTest, testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// parseTimestamp must accept every text precision the writer takes and reject bad calendars,
// offsets and trailing text, with the input quoted in the error.
TEST(ParseTimestamp, AcceptsEveryPrecisionAndChecksTheCalendar) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2024T", true},
      {"2024-05T", true},
      {"2024-05-01", true},
      {"2024-05-01T", true},
      {"2024-05-01T12:34Z", true},
      {"2024-05-01T12:34:56.000001+24:00", false}, // offset hours stop at 23, minutes at 59
      {"2024-05-01T12:34:56.000001+23:59", true},
      {"2024-05-01T12:34:56-00:60", false},
      {"2000-02-29", true},
      {"1900-02-29", false},
      {"2024-04-31", false},
      {"2024", false},
      {"2024-05", false},
      {"2024-05-01T12Z", false},
      {"2024-05-01T12:34", false}, // a time needs an offset
      {"2024-05-01T12:34:56.Z", false},
      {"2024-05-01T24:00Z", false},
      {"0000T", false},
      {"", false},
      {"2024-05-01T12:34:56Z ", false},
  };
  for (const Case& c : cases) {
    auto t = parseTimestamp(c.text);
    EXPECT_EQ(t.ok(), c.valid) << c.text;
    // The message is checked only when the result was expected invalid and came back invalid, so a
    // wrong accept or reject fails only the ok check above.
    if (!c.valid && !t.ok()) {
      EXPECT_EQ(t.error().text, std::string("ion writer: invalid timestamp '") + c.text + "'");
    }
  }
}

} // namespace
} // namespace ion
