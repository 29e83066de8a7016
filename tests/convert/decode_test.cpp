// decodeNext and renderJson over the real readers: every edge case of the conversion from
// text and, where it can be written, from binary; the reader's failure texts as decodeNext
// returns them; the decoder's bounds; and independence from how the input is cut up.
#include <pthread.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "convert/convert.h"
#include "ion/input.h"
#include "ion/limits.h"
#include "ion/reader.h"
#include "ion/symbols.h"
#include "ion/writer.h"

namespace convert {
namespace {

// What a stream gives: each value's message or "render: " and the rendering failure, "! " and
// the text of each decode failure; it stops at a clean end or once the reader is terminal.
std::vector<std::string> convertAll(std::string bytes, size_t chunk = SIZE_MAX,
                                    std::string failText = {}) {
  std::vector<std::string> out;
  size_t budget = bytes.size() + 2;
  ion::MemoryInput input(std::move(bytes), chunk, std::move(failText));
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  ValueDecoder decoder(*reader);
  for (size_t i = 0; i < budget; ++i) {
    DecodedValue data;
    base::Status s = decoder.decodeNext(data);
    if (!s.ok()) {
      EXPECT_TRUE(data.empty());
      if (s.error().text == "ion: no input to decode")
        return out;
      out.push_back("! " + s.error().text);
      if (reader->failure())
        return out;
      continue;
    }
    base::Result<std::string> json = renderJson(data);
    out.push_back(json.ok() ? json.value() : "render: " + json.error().text);
  }
  ADD_FAILURE() << "the stream never ended";
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); ++i) {
    if (hex[i] == ' ')
      continue;
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return out;
}

std::string binary(std::string_view hex) {
  return fromHex("E0 01 00 EA " + std::string(hex));
}

struct Row {
  std::string input; // Ion text, or hex after the version marker for binary rows
  std::vector<std::string> expected;
};

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
// "literal" + std::string once operator+ is inlined.
std::string sym(const char* text, int sid) {
  std::string out = "{\"Text\":";
  if (text)
    out.append("\"").append(text).append("\"");
  else
    out.append("null");
  out.append(",\"LocalSID\":").append(std::to_string(sid)).append(",\"Source\":null}");
  return out;
}

// "[a,b,...]" from rendered elements, built by appending for the same reason.
std::string jsonArray(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1)
      out += ',';
    out += item;
  }
  out += ']';
  return out;
}

const std::string kSystemTable = ion::SymbolTable().toIonText();

TEST(DecodeText, EveryEdgeCaseGivesItsExactMessage) {
  const std::vector<Row> rows = {
      {"null", {"null"}},
      {"null.struct", {"null"}},
      {"null.bool null.int null.float null.decimal null.timestamp null.symbol null.string "
       "null.clob null.blob null.list null.sexp null.null",
       std::vector<std::string>(12, "null")},
      {"[null.int, true]", {"[null,true]"}},
      {"-0x10 -0", {"-16", "0"}},
      {"18446744073709551616", {"18446744073709551616"}},
      {"-18446744073709551617", {"-18446744073709551617"}},
      {"1.5e0", {"1.5"}},
      {"-0e0", {"-0"}},
      {"1e21", {"1e+21"}},
      {"123456789e12", {"123456789000000000000"}},
      {"1e-7 1e-6", {"1e-7", "0.000001"}},
      {"nan", {"render: json: unsupported value: NaN"}},
      {"[1, -inf] +inf",
       {"render: json: unsupported value: -Inf", "render: json: unsupported value: +Inf"}},
      {"1e400", {"render: json: unsupported value: +Inf"}},
      {"{b: +inf, a: nan} 2", {"render: json: unsupported value: NaN", "2"}},
      {"1.50 [1.50]", {"1.5", "[1.5]"}},
      {"-12.340", {"-12.34"}},
      {"1.0 -0.0 0.000", {"1", "0", "0"}},
      {"1.5d2 0d3 100.", {"150", "0", "100"}},
      {"1.5d-3", {"0.0015"}},
      {"2024-05-01T12:30:00Z [2024-05-01T]", {"{}", "[{}]"}},
      {"abc", {sym("abc", -1)}},
      {"name", {sym("name", 4)}},
      {"'name'", {sym("name", -1)}},
      {"$4", {sym("name", 4)}},
      {"$0", {sym(nullptr, 0)}},
      {"$10", {"! ion: Symbol token not found for SID '10' in symbol table " + kSystemTable}},
      {"$ion_symbol_table::{imports:[{name:\"t\", version:1, max_id:2}], symbols:[\"temp\"]} "
       "$10 temp $12",
       {sym(nullptr, 10), sym("temp", 12), sym("temp", 12)}},
      {"(a + b)", {jsonArray({sym("a", -1), sym("+", -1), sym("b", -1)})}},
      {R"("a<b & \"c\"")", {R"("a\u003cb \u0026 \"c\"")"}},
      {"\"\\x1b\\u2028é/\"", {"\"\\u001b\\u2028é/\""}},
      {"\"\xff\"", {R"("\ufffd")"}},
      {"{{aGVsbG8=}} {{\"hi\"}} {{}}", {"\"aGVsbG8=\"", "\"aGk=\"", "\"\""}},
      {"[] () {}", {"null", "null", "{}"}},
      {"[[], {}, ()]", {"[null,{},null]"}},
      {"{b: 1, a: 2, a: 3}", {R"({"a":3,"b":1})"}},
      {"{'B': 1, a: 2, \"A\": 3}", {R"({"A":3,"B":1,"a":2})"}},
      {"{$0: 1, c: 2}", {R"({"c":2})"}},
      {"{\"$4\": 1, $5: 2}", {R"({"$4":1,"version":2})"}},
      {"x::y::5 t::{a: u::[1]}", {"5", R"({"a":[1]})"}},
      {"$ion_1_0 1 $ion_symbol_table::{symbols:[\"s\"]} $ion_1_0 s", {"1", sym("s", -1)}},
      {"a::$99::1 2",
       {"! ion: Symbol token not found for SID '99' in symbol table " + kSystemTable}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(convertAll(row.input), row.expected) << row.input;
}

TEST(DecodeBinary, EveryEdgeCaseThatBinaryCanHoldGivesItsExactMessage) {
  const std::vector<Row> rows = {
      {"0F", {"null"}},
      {"DF", {"null"}},
      {"B2 2F 11", {"[null,true]"}},
      {"31 10 20", {"-16", "0"}},
      {"29 01 00 00 00 00 00 00 00 00", {"18446744073709551616"}},
      {"48 3F F8 00 00 00 00 00 00", {"1.5"}},
      {"48 80 00 00 00 00 00 00 00", {"-0"}},
      {"48 44 4B 1A E4 D6 E2 EF 50", {"1e+21"}},
      {"44 3D CC CC CD", {"0.10000000149011612"}},
      {"40", {"0"}},
      {"48 7F F8 00 00 00 00 00 00", {"render: json: unsupported value: NaN"}},
      {"BB 21 01 48 FF F0 00 00 00 00 00 00", {"render: json: unsupported value: -Inf"}},
      {"53 C2 00 96", {"1.5"}},
      {"53 C3 B0 34", {"-12.34"}},
      {"52 C1 0A 52 C1 80 51 83", {"1", "0", "0"}},
      {"52 81 0F", {"150"}},
      {"52 C4 0F", {"0.0015"}},
      {"68 80 0F E8 85 81 8C 9E 80", {"{}"}},
      {"71 04 70", {sym("name", 4), sym(nullptr, 0)}},
      {"71 0A", {"! ion: Symbol token not found for SID '10' in symbol table " + kSystemTable}},
      {"89 61 3C 62 20 26 20 22 63 22", {R"("a\u003cb \u0026 \"c\"")"}},
      {"A5 68 65 6C 6C 6F 92 68 69 A0", {"\"aGVsbG8=\"", "\"aGk=\"", "\"\""}},
      {"B0 C0 D0", {"null", "null", "{}"}},
      {"B3 B0 D0 C0", {"[null,{},null]"}},
      {"D9 85 21 01 84 21 02 84 21 03", {R"({"name":3,"version":1})"}},
      {"D6 80 21 01 84 21 02", {R"({"name":2})"}},
      {"E5 82 84 85 21 05", {"5"}},
      // $ion_symbol_table::{imports:[{name:"t", version:1, max_id:2}], symbols:["temp"]}
      // then $10, $12.
      {"EE 97 81 83 DE 93 86 BA D9 84 81 74 85 21 01 88 21 02 87 B5 84 74 65 6D 70 "
       "71 0A 71 0C",
       {sym(nullptr, 10), sym("temp", 12)}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(convertAll(binary(row.input)), row.expected) << row.input;
}

// The text reader hands a field name that lies whole in its buffer to the decoder as a view
// there. When the value after it runs past the buffer's end, the refill moves the buffer's
// bytes (and the input after the struct, read in, overwrites where the name was), so the name
// must be kept before that. The name is placed to end at each offset around the end of the
// first 4096-byte read.
TEST(DecodeText, FieldNameWholeInTheBufferSurvivesTheRefillForItsValue) {
  const std::string after = " \"" + std::string(5000, 'x') + "\"\n{z:1}";
  for (size_t lead = 4050; lead < 4100; ++lead) {
    std::string text = "{" + std::string(lead, ' ') + "temperature:12345678901234}" + after;
    std::vector<std::string> got = convertAll(text);
    ASSERT_EQ(got.size(), 3u) << lead;
    EXPECT_EQ(got[0], R"({"temperature":12345678901234})") << "name at " << lead + 1;
    EXPECT_EQ(got[2], R"({"z":1})") << lead;
  }
}

// The binary reader hands the decoder each field name from its symbol table's cache. Each
// value here declares new names (the writer appends a local table before it, which replaces
// the reader's table with a larger copy) and uses old ones again; under AddressSanitizer a
// name used after its table was gone fails. The names are longer than a short string's
// inline room, so each is a block of its own.
TEST(DecodeBinary, FieldNamesStayValidWhileTheSymbolTableGrowsBetweenValues) {
  auto name = [](int i) { return "a_field_name_longer_than_inline_room_" + std::to_string(i); };
  ion::BinaryWriter w;
  std::vector<std::string> expected;
  for (int value = 0; value < 6; ++value) {
    if (value == 4)
      w.writeVersionMarker(); // a fresh table: the names are declared again from $10
    std::map<std::string, int> fields;
    w.beginStruct();
    for (int i : {0, value * 100 + 1, value * 100 + 2, 3, value * 100 + 99}) {
      w.fieldName(name(i));
      w.writeInt(i);
      fields[name(i)] = i;
    }
    w.end();
    std::string json = "{";
    for (const auto& [key, v] : fields)
      json += (json.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(v);
    expected.push_back(json + "}");
  }
  base::Result<std::string> bytes = w.finish();
  ASSERT_TRUE(bytes.ok());
  for (size_t chunk : {SIZE_MAX, size_t{7}})
    EXPECT_EQ(convertAll(bytes.value(), chunk), expected) << "chunk " << chunk;
}

// decodeNext hands on the reader's failures unchanged, whatever the encoding.
TEST(DecodeFailures, ReaderTextsReachTheCaller) {
  struct Case {
    std::string input;
    std::string failText; // a read failure after the input
    std::string expected; // exact, or a prefix when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"", "", "ion: no input to decode"},
      {"1 ", "read /dev/ttyS1: input/output error",
       "ion: i/o error: read /dev/ttyS1: input/output error"},
      {"[1, 2", "", "ion: unexpected end of input (offset ..."},
      {binary("B4 21 01"), "", "ion: unexpected end of input (offset ..."},
      {fromHex("E0 02 00 EA 21 01"), "", "ion: unsupported version 2.0 (offset 0)"},
      {binary("12"), "", "ion: invalid tag byte 0x12 (offset 4)"},
      {binary("31 00"), "", "ion: syntax error: integer zero cannot be negative (offset ..."},
      {"{a:1 b:2}", "", "ion: unexpected ..."},
      {"$ion_symbol_table::{imports:[{name:\"t\", version:3}]} 1", "",
       "ion: import of shared table t/3 lacks a valid max_id, but an exact match was not found "
       "in the catalog"},
  };
  for (const Case& c : cases) {
    ion::MemoryInput input(c.input, SIZE_MAX, c.failText);
    std::unique_ptr<ion::Reader> reader = ion::newReader(input);
    ValueDecoder decoder(*reader);
    DecodedValue data;
    base::Status s = decoder.decodeNext(data);
    if (c.input == "1 ") // the value before the failed read still arrives
      s = decoder.decodeNext(data);
    ASSERT_FALSE(s.ok()) << c.input;
    EXPECT_TRUE(data.empty());
    std::string want = c.expected;
    if (want.size() > 3 && want.substr(want.size() - 3) == "...")
      EXPECT_EQ(s.error().text.substr(0, want.size() - 3), want.substr(0, want.size() - 3))
          << s.error().text;
    else
      EXPECT_EQ(s.error().text, want);
    // The reader is terminal: the same failure again, at once.
    DecodedValue again;
    EXPECT_EQ(decoder.decodeNext(again).error().text, s.error().text);
  }
}

// A value beyond a bound fails by itself; the stream goes on with the next value.
TEST(DecodeBounds, OversizedValuesFailAndTheStreamGoesOn) {
  std::string bigList = "(";
  for (size_t i = 1; i < ion::kMaxValueCount; ++i)
    bigList += "0 ";
  bigList += ")";
  std::string tooBigList = bigList;
  tooBigList.insert(1, "0 ");
  std::string zeros4095(4095, '0');

  std::string hugeSymbol(1u << 20, 's');
  std::string manyRefs = "$ion_symbol_table::{symbols:[\"" + hugeSymbol + "\"]} (";
  for (int i = 0; i < 40; ++i)
    manyRefs += "$10 ";
  manyRefs += ") 8";

  const std::string decimalFail = "! ion: decimal with 1 digits and exponent ";
  const std::vector<Row> rows = {
      {"1d2000000000 7", {decimalFail + "2000000000 expands to more than 4096 digits", "7"}},
      {"[1, {a: 1d4096}] 7", {decimalFail + "4096 expands to more than 4096 digits", "7"}},
      {"1d-4096 7", {decimalFail + "-4096 expands to more than 4096 digits", "7"}},
      {"0d2000000000", {"0"}},
      {"1d4095", {"1" + zeros4095}},
      {"1d-4095", {"0." + zeros4095.substr(1) + "1"}},
      // The largest 64-bit coefficient at the edge of the exponents whose digits need no count.
      {"18446744073709551615d4076", {"18446744073709551615" + zeros4095.substr(19)}},
      {"18446744073709551615d4077 7",
       {"! ion: decimal with 20 digits and exponent 4077 expands to more than 4096 digits", "7"}},
      {manyRefs, {"! ion: value holds more than 33554432 bytes of text", "8"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got = convertAll(row.input);
    EXPECT_EQ(got, row.expected) << std::string(row.input).substr(0, 40);
  }
  // The reader counts values too and may fail first (then for good), so only the text's
  // substance is fixed here.
  std::vector<std::string> tooBig = convertAll(tooBigList + " 7");
  ASSERT_FALSE(tooBig.empty());
  EXPECT_NE(tooBig[0].find("more than 1048576 values"), std::string::npos) << tooBig[0];
  std::vector<std::string> full = convertAll(bigList);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].size(), 2 * (ion::kMaxValueCount - 1) + 1);

  // The binary decimal: coefficient 1, exponent 2,000,000,000 (VarInt 07 39 56 28 80).
  EXPECT_EQ(
      convertAll(binary("56 07 39 56 28 80 01 21 07")),
      (std::vector<std::string>{decimalFail + "2000000000 expands to more than 4096 digits", "7"}));
}

struct DeepRun {
  std::string input;
  std::vector<std::string> result;
};

void* deepRun(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  run->result = convertAll(run->input);
  return nullptr;
}

// The decoder and the renderer keep their own stacks, so the reader's depth bound is the
// only thing between a deep input and the thread's stack, here as small as 256 KiB.
TEST(DecodeBounds, DeepNestingFailsCleanlyOnASmallStack) {
  std::string deepest(ion::kMaxDepth, '[');
  deepest += std::string(ion::kMaxDepth, ']');
  std::string expected;
  for (size_t i = 0; i + 1 < ion::kMaxDepth; ++i)
    expected += '[';
  expected += "null";
  expected += std::string(ion::kMaxDepth - 1, ']');
  for (auto& [input, check] : std::vector<std::pair<std::string, std::string>>{
           {std::string(1000000, '['), "fails"},
           {deepest, expected},
       }) {
    DeepRun run{input, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (256u << 10) * base::kSanitizerStackFactor);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deepRun, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(run.result.size(), 1u);
    if (check == "fails")
      EXPECT_EQ(run.result[0].substr(0, 2), "! ");
    else
      EXPECT_EQ(run.result[0], check);
  }
}

// The reader waits only for the bytes it needs, so cutting the input into single bytes
// changes no message and no failure.
TEST(DecodeChunking, ByteAtATimeGivesTheSameMessagesAndFailures) {
  const std::vector<std::string> streams = {
      "1 2 3\n",
      "{b: +inf, a: nan} 2 abc::'x' \"s\" '''long''' '''string''' {{aGk=}} 1.5d-3 [1 (a + b)]",
      "$ion_symbol_table::{imports:[{name:\"t\", version:1, max_id:2}], symbols:[\"temp\"]} "
      "$10 temp $12 $ion_1_0 $4 $10",
      "2024-05-01T12:30:00.123+02:00 2024T null.int true false nan -inf +inf 0x1F 0b101 1_000",
      "[1, 2, {a: 3} // comment\n /* block */ ] 7 [1, 2",
      "1d2000000000 7 {a:1 b:2}",
      binary("B3 B0 D0 C0 53 C2 00 96 71 04 44 3D CC CC CD A5 68 65 6C 6C 6F D6 80 21 01 84 21 02"),
      binary("E0 01 00 EA 21 01 E5 82 84 85 21 05 B4 21 01"),
      binary("21 01 12 21 02"),
  };
  for (const std::string& s : streams) {
    std::vector<std::string> whole = convertAll(s);
    EXPECT_EQ(convertAll(s, 1), whole) << s;
    EXPECT_EQ(convertAll(s, 3), whole) << s;
  }
}

} // namespace
} // namespace convert
