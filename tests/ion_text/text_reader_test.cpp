// Table tests of the text reader: each input is read whole, once in one chunk and once a byte
// at a time (the values and the failure must not depend on how the input arrives), and what
// the reader saw is compared with one line written by dump.h.
#include <gtest/gtest.h>

#include "ion/limits.h"
#include "ion_text/dump.h"

namespace {

// One table row: the Ion text to read, and the single line that iontest::dumpText must return for
// it. Values are separated by spaces, and a failure shows as text starting with "!ion:" after any
// values read before it.
struct Case {
  std::string input;
  std::string expected;
};

// Runs each row twice, the second time with a chunk size of 1. Each EXPECT_EQ streams the input
// into its message, so a failing row can be found among the many rows in one TEST.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(iontest::dumpText(c.input), c.expected) << "input: " << c.input;
    // A passing row must give the same line whether a token arrives whole or split at every byte,
    // so any state the reader keeps across reads is exercised here.
    EXPECT_EQ(iontest::dumpText(c.input, 1), c.expected) << "byte at a time, input: " << c.input;
  }
}

// The text the reader prints for the system symbol table in a "Symbol token not found" failure.
// Its nine symbols hold IDs 1 to 9 (name is 4, symbols is 7), so $10 and above fail until a local
// table adds symbols.
const std::string kSystemTable =
    "$ion_shared_symbol_table::{name:\"$ion\",version:1,symbols:[\"$ion\",\"$ion_1_0\","
    "\"$ion_symbol_table\",\"name\",\"version\",\"imports\",\"symbols\",\"max_id\","
    "\"$ion_shared_symbol_table\"]}";

// Underscores may only stand between digits. Hex and binary accept either case of prefix. Values
// past 64 bits keep their exact digits: 0x1 followed by sixteen zeros is 2^64 =
// 18446744073709551616, and sixty-five binary ones are 2^65 - 1 = 36893488147419103231. "_1" reads
// as a symbol, but "-_1" fails at the minus sign. The last rows pin the digit bound:
// kMaxIntegerDigits nines read back, and one digit more fails at offset 0.
TEST(TextReader, Integers) {
  // Offsets count bytes from the start of the input. In "1 -01" the bad number starts at offset 2,
  // after the "1 " that was already read and dumped.
  runTable({
      {"0 -0 42 -42 1_000_000", "0 0 42 -42 1000000"},
      {"0x1F -0x10 0XaB_cd 0b101 -0B1_0", "31 -16 43981 5 -2"},
      {"-0x0 -0b0", "0 0"},
      {"9223372036854775807 18446744073709551615", "9223372036854775807 18446744073709551615"},
      {"18446744073709551616 -18446744073709551616", "18446744073709551616 -18446744073709551616"},
      {"0x10000000000000000 -0x1_0000_0000_0000_0000",
       "18446744073709551616 -18446744073709551616"},
      {std::string("0b").append(65, '1'), "36893488147419103231"},
      {"0x000000000000000000000001", "1"},
      {"007", "!ion: syntax error: invalid leading zeroes (offset 0)"},
      {"1 -01", "1 !ion: syntax error: invalid leading zeroes (offset 2)"},
      {"1__2", "!ion: unexpected rune '_' (offset 2)"},
      {"1_ ", "!ion: unexpected rune ' ' (offset 2)"},
      {"1_", "!ion: unexpected end of input (offset 2)"},
      {"_1", "'_1'#-1"},
      {"-_1", "!ion: unexpected rune '-' (offset 0)"},
      {"0x_1", "!ion: unexpected rune '_' (offset 2)"},
      {"0x", "!ion: unexpected end of input (offset 2)"},
      {"0xG", "!ion: unexpected rune 'G' (offset 2)"},
      {"0b2", "!ion: unexpected rune '2' (offset 2)"},
      {"+1", "!ion: unexpected rune '+' (offset 0)"},
      {"1a", "!ion: unexpected rune 'a' (offset 1)"},
      {"1$", "!ion: unexpected rune '$' (offset 1)"},
      {"1\\", "!ion: unexpected rune '\\\\' (offset 1)"},
      {"1/2", "!ion: unexpected rune '/' (offset 1)"},
      {"1//c\n2/*c*/3", "1 2 3"},
      {"1[2]3(4)5{a:6}7\"s\"8'q'", "1 [2] 3 (4) 5 {a#-1:6} 7 \"s\" 8 'q'#-1"},
      {std::string(ion::kMaxIntegerDigits, '9'), std::string(ion::kMaxIntegerDigits, '9')},
      {std::string("1").append(ion::kMaxIntegerDigits, '0'),
       "!ion: syntax error: number of more than 4096 digits (offset 0)"},
      {std::string("0x1").append(4000, '0'),
       "!ion: syntax error: number of more than 4096 digits (offset 0)"},
  });
}

// Decimals dump as coefficient, d, exponent, keeping trailing zeros: 1.50 is 150d-2, and 1.5d-3 is
// 15d-4 because 1.5 is 15d-1, shifted by a further -3. Floats, marked f:, come only from an e
// exponent or from nan, +inf and -inf. A double out of range rounds to inf or 0 instead of
// failing. A decimal exponent must fit in 32 bits: 0.5d-2147483648 fails because the fraction
// makes the exponent -2147483649.
TEST(TextReader, DecimalsAndFloats) {
  // The "-0.0" row keeps the sign and the fraction digit (-0d-1), and "0.000" keeps its three
  // digits as 0d-3.
  runTable({
      {"1.50 -12.340 1.5d2 0d3 1.5d-3 100. 1_0.0_5",
       "150d-2 -12340d-3 15d1 0d3 15d-4 100d0 1005d-2"},
      {"-0.0 -0d0 0.000 1D+2 1.d1", "-0d-1 -0d0 0d-3 1d2 1d1"},
      {"123456789012345678901234567890.5", "1234567890123456789012345678905d-1"},
      {"1.5e0 -0e0 1e21 1.e5 1_0.5e-1 0.1e0",
       "f:1.5 f:-0 f:1e+21 f:100000 f:1.05 f:0.10000000000000001"},
      {"1e400 -1e400 1e-400", "f:inf f:-inf f:0"},
      {"4.9406564584124654e-324", "f:4.9406564584124654e-324"},
      {"nan +inf -inf", "f:nan f:inf f:-inf"},
      {"[+inf,-inf,nan]", "[f:inf,f:-inf,f:nan]"},
      {"1d2147483647 1d-2147483648", "1d2147483647 1d-2147483648"},
      {"1d2147483648", "!ion: ParseDecimal(1d2147483648): exponent out of range"},
      {"0.5d-2147483648", "!ion: ParseDecimal(0.5d-2147483648): exponent out of range"},
      {"1d99999999999999999999999",
       "!ion: ParseDecimal(1d99999999999999999999999): exponent out of range"},
      {"1._5", "!ion: unexpected rune '_' (offset 2)"},
      {"1_.5", "!ion: unexpected rune '.' (offset 2)"},
      {"1.5_", "!ion: unexpected end of input (offset 4)"},
      {"1e", "!ion: unexpected end of input (offset 2)"},
      {"1e+ ", "!ion: unexpected rune ' ' (offset 3)"},
      {"1e1_0", "!ion: unexpected rune '_' (offset 3)"},
      {"1.5.", "!ion: unexpected rune '.' (offset 3)"},
      {"00.5", "!ion: syntax error: invalid leading zeroes (offset 0)"},
      {"-inf2", "!ion: unexpected rune '-' (offset 0)"},
      {"+info", "!ion: unexpected rune '+' (offset 0)"},
  });
}

// Each precision from year to fraction reads, and the dump writes only ts for each timestamp. The
// calendar is checked: 2000-02-29 reads, while 1900-02-29 fails, since 1900 is divisible by 100
// but not by 400. A bare 2007 is an int, while 2007-01 needs a trailing T. A time needs minutes
// and an offset, and an offset needs a time. Calendar failures report offset 0, the start of the
// value. Malformed text reports the offset of the first wrong rune.
TEST(TextReader, Timestamps) {
  runTable({
      {"2007T 2007-02T 2007-02-23 2007-02-23T", "ts ts ts ts"},
      {"2007-02-23T12:14Z 2007-02-23T12:14:33.079-08:00 2007-02-23T12:14:33-00:00", "ts ts ts"},
      {"2024-02-29 2000-02-29T 1900-02-28 0001-01-01T00:00:00.000000000001+23:59", "ts ts ts ts"},
      {"[2024-05-01T12:30:00.123Z,2007T]", "[ts,ts]"},
      {"2023-02-29", "!ion: syntax error: invalid timestamp: 2023-02-29 (offset 0)"},
      {"1900-02-29T", "!ion: syntax error: invalid timestamp: 1900-02-29T (offset 0)"},
      {"2007-04-31", "!ion: syntax error: invalid timestamp: 2007-04-31 (offset 0)"},
      {"0000T", "!ion: syntax error: invalid timestamp: 0000T (offset 0)"},
      {"2007-13T", "!ion: syntax error: invalid timestamp: 2007-13T (offset 0)"},
      {"2007-01-01T24:00Z", "!ion: syntax error: invalid timestamp: 2007-01-01T24:00Z (offset 0)"},
      {"2007-01-01T00:00:60Z",
       "!ion: syntax error: invalid timestamp: 2007-01-01T00:00:60Z (offset 0)"},
      {"2007-01-01T00:00+24:00",
       "!ion: syntax error: invalid timestamp: 2007-01-01T00:00+24:00 (offset 0)"},
      {"2007", "2007"},
      {"2007-01", "!ion: unexpected end of input (offset 7)"},
      {"2007-01 ", "!ion: unexpected rune ' ' (offset 7)"},
      {"2007-01-01T12Z", "!ion: unexpected rune 'Z' (offset 13)"},
      {"2007-01-01T12:00", "!ion: unexpected end of input (offset 16)"},
      {"2007-01-01T12:00z", "!ion: unexpected rune 'z' (offset 16)"},
      {"2007-01-01T12:00:00.Z", "!ion: unexpected rune 'Z' (offset 20)"},
      {"2007-01-01+01:00", "!ion: unexpected rune '+' (offset 10)"},
      {"2007-01-01T00:00+1:00", "!ion: unexpected rune ':' (offset 18)"},
  });
}

// The dump shows a symbol as 'text'#sid, with -1 where no ID is attached. Unquoted names found in
// the system table carry their ID (name#4, $ion#1), while quoted ones show -1. $n is looked up, $0
// has no text (?#0), and a quoted '$4' stays text. Twenty nines are too many for an ID, so that $n
// is plain text; $9223372036854775807 fits in 64 bits, is looked up, and fails. A bare null dumps
// as null.null. Inside s-expressions, runs of operator characters form symbols such as +- and <=,
// but a minus before a digit or inf starts a number, and outside them "+" fails.
TEST(TextReader, SymbolsAndTheirIds) {
  runTable({
      {"abc name $ion 'abc' 'name' ''", "'abc'#-1 'name'#4 '$ion'#1 'abc'#-1 'name'#-1 ''#-1"},
      {"$4 $0 '$4' $x $", "'name'#4 ?#0 '$4'#-1 '$x'#-1 '$'#-1"},
      {"$99999999999999999999", "'$99999999999999999999'#-1"},
      {"$10", "!ion: Symbol token not found for SID '10' in symbol table " + kSystemTable},
      {"$9223372036854775807",
       "!ion: Symbol token not found for SID '9223372036854775807' in symbol table " +
           kSystemTable},
      {"true false null null.int null.null null.struct",
       "true false null.null null.int null.null null.struct"},
      {"null.bool null.float null.decimal null.timestamp null.symbol null.string null.clob "
       "null.blob null.list null.sexp",
       "null.bool null.float null.decimal null.timestamp null.symbol null.string null.clob "
       "null.blob null.list null.sexp"},
      {"null.ints", "!ion: syntax error: invalid symbol null.ints (offset 0)"},
      {"[null.]", "!ion: syntax error: invalid symbol null. (offset 1)"},
      {"null .int", "null.null !ion: unexpected rune '.' (offset 5)"},
      {"(a + b)", "('a'#-1 '+'#-1 'b'#-1)"},
      {"(a+-b .. <= $ion_symbol_table)",
       "('a'#-1 '+-'#-1 'b'#-1 '..'#-1 '<='#-1 '$ion_symbol_table'#3)"},
      {"(- -1 -inf)", "('-'#-1 -1 f:-inf)"},
      {"(a/*c*/b //c\n /)", "('a'#-1 'b'#-1 '/'#-1)"},
      {"[a, +]", "!ion: unexpected rune '+' (offset 4)"},
      {"'\\x41\\u00e9\\U0001F600'", "'A\\xC3\\xA9\\xF0\\x9F\\x98\\x80'#-1"},
      {"'a\nb'", "!ion: unexpected rune '\\n' (offset 2)"},
      {"'a", "!ion: unexpected end of input (offset 2)"},
  });
}

// The dump drops annotations, so only the annotated value shows, yet $10::1 still fails because
// annotation IDs are resolved. Unquoted keywords (true, nan, null.int) and unquoted operators such
// as @ may not serve as annotations, while quoted 'true' and 'null' may. An annotation needs a
// value after it. A single colon, annotations after a string, or annotations after a number as in
// a::1::b (offset 4) all fail at the colon.
TEST(TextReader, Annotations) {
  runTable({
      {"x::y::5 t::{a: u::[1]} 'q'::$4::s", "5 {a#-1:[1]} 's'#-1"},
      {"a :: /*c*/ b", "'b'#-1"},
      {"$10::1", "!ion: Symbol token not found for SID '10' in symbol table " + kSystemTable},
      {"true::1", "!ion: syntax error: unquoted keyword 'true' as annotation (offset 0)"},
      {"[nan::1]", "!ion: syntax error: unquoted keyword 'nan' as annotation (offset 1)"},
      {"null.int::1", "!ion: syntax error: unquoted keyword 'null.int' as annotation (offset 0)"},
      {"'true'::'null'::1", "1"},
      {"(@::23)",
       "!ion: syntax error: operator symbol '@' used as an annotation must be enclosed in quotes "
       "(offset 1)"},
      {"a::", "!ion: unexpected end of input (offset 3)"},
      {"a: :b", "'a'#-1 !ion: unexpected rune ':' (offset 1)"},
      {"\"s\"::a", "\"s\" !ion: unexpected rune ':' (offset 3)"},
      {"a::1::b", "!ion: unexpected rune ':' (offset 4)"},
  });
}

TEST(TextReader, StringsAndEscapes) {
  runTable({
      {R"("" "a\"b" "\0\a\b\t\n\f\r\v\?\'\/\\")",
       R"("" "a\x22b" "\x00\x07\x08\x09\x0A\x0C\x0D\x0B?'/\x5C")"},
      {R"("\x41\xe9\u20AC\U0001F600\ud83d\ude00")",
       R"("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80")"},
      {"\"a\\\nb\\\r\nc\\\rd\"", "\"abcd\""},
      {"\"\xff\xfe\" \"\xc3\xa9\"", "\"\\xFF\\xFE\" \"\\xC3\\xA9\""},
      {"\"tab\there\"", "\"tab\\x09here\""},
      {"'''a''' '''b''' /* c */ // d\n '''c'''", "\"abc\""},
      {"'''a\r\nb\rc\nd'''", "\"a\\x0Ab\\x0Ac\\x0Ad\""},
      {"'''it's'' '''", "\"it's'' \""},
      {"'''a''' 'b'", "\"a\" 'b'#-1"},
      {"'''a''' \"b\"", "\"a\" \"b\""},
      {"['''a''' '''b''', '''c''']", "[\"ab\",\"c\"]"},
      {"'''''' ''", "\"\" ''#-1"},
      {"\"a\nb\"", "!ion: unexpected rune '\\n' (offset 2)"},
      {"\"a\x01\"", "!ion: unexpected rune '\\x01' (offset 2)"},
      {"'''a\x01'''", "!ion: unexpected rune '\\x01' (offset 4)"},
      {"\"\\e\"", "!ion: syntax error: bad escape sequence '\\e' (offset 1)"},
      {"\"\\ud800\"", "!ion: syntax error: bad escape sequence '\\u' (offset 1)"},
      {"\"\\ud800\\u0041\"", "!ion: syntax error: bad escape sequence '\\u' (offset 1)"},
      {"\"\\udc00\"", "!ion: syntax error: bad escape sequence '\\u' (offset 1)"},
      {"\"\\U00110000\"", "!ion: syntax error: bad escape sequence '\\U' (offset 1)"},
      {"\"\\xg0\"", "!ion: unexpected rune 'g' (offset 3)"},
      {"\"\\u12\"", "!ion: unexpected rune '\"' (offset 5)"},
      {"'''\\u''' '''1234'''", "!ion: unexpected rune '\\'' (offset 5)"},
      {"\"abc", "!ion: unexpected end of input (offset 4)"},
      {"'''abc''", "!ion: unexpected end of input (offset 8)"},
  });
}

TEST(TextReader, BlobsAndClobs) {
  runTable({
      {"{{aGVsbG8=}} {{ aG Vs\nbG8 = }} {{}} {{ }}", "b\"hello\" b\"hello\" b\"\" b\"\""},
      {"{{aGk=}} {{aA==}} {{+/+/}}", "b\"hi\" b\"h\" b\"\\xFB\\xFF\\xBF\""},
      {"{{aGk}}", "!ion: unexpected rune '}' (offset 5)"},
      {"{{aGk==}}", "!ion: unexpected rune '=' (offset 6)"},
      {"{{a===}}", "!ion: unexpected rune '=' (offset 3)"},
      {"{{aA==aA==}}", "!ion: unexpected rune 'a' (offset 6)"},
      {"{{aGk=} }", "!ion: unexpected rune ' ' (offset 7)"},
      {"{{ /*c*/ }}", "!ion: unexpected rune '*' (offset 4)"},
      {"{{aGk=", "!ion: unexpected end of input (offset 6)"},
      {"{{\"hi\"}} {{ \"a\\x00\\n\\\"\" }} {{''''''}}", "c\"hi\" c\"a\\x00\\x0A\\x22\" c\"\""},
      {"{{ '''a''' \n '''b\r\nc''' }}", "c\"ab\\x0Ac\""},
      {"{{\"\x7f\"}}", "c\"\\x7F\""},
      {"{{\"\xc3\xa9\"}}", "!ion: unexpected rune '\xc3\xa9' (offset 3)"},
      {"{{\"\\u0041\"}}", "!ion: syntax error: bad escape sequence '\\u' (offset 3)"},
      {"{{\"a\" \"b\"}}", "!ion: unexpected rune '\"' (offset 6)"},
      {"{{'''a''' /*c*/ }}", "!ion: unexpected rune '/' (offset 10)"},
      {"{{'a'}}", "!ion: unexpected rune '\\'' (offset 2)"},
      {"{{\"a\"} }", "!ion: unexpected rune ' ' (offset 6)"},
  });
}

// Lists and structs allow one trailing comma but no empty slot, and s-expressions take no commas
// at all. A field name may be an identifier, a quoted symbol, a string or joined long strings. The
// dump shows quoted and string names in double quotes and $0 as ?#0. inf may be a field name, but
// unquoted null and true are rejected, and a number is an unexpected token. Errors give the offset
// of the offending rune: "[1 2]" fails at the 2, offset 3. Unclosed nesting fails at the end of
// input.
TEST(TextReader, Containers) {
  runTable({
      {"[] () {} [[], {}, ()]", "[] () {} [[],{},()]"},
      {"[1, 2,] {a: 1, 'b': 2, \"c\": 3,} (1 2)", "[1,2] {a#-1:1,\"b\"#-1:2,\"c\"#-1:3} (1 2)"},
      {"{'''a''' '''b''': 1, $4: 2, $0: 3, name: 4, '$4': 5}",
       "{\"ab\"#-1:1,name#4:2,?#0:3,name#4:4,\"$4\"#-1:5}"},
      {"{a:b::c, d : /*x*/ [e]}", "{a#-1:'c'#-1,d#-1:['e'#-1]}"},
      {"{inf: 1, nan1: 2, 'true': 3}", "{inf#-1:1,nan1#-1:2,\"true\"#-1:3}"},
      {"[,]", "!ion: unexpected rune ',' (offset 1)"},
      {"[1,,2]", "!ion: unexpected rune ',' (offset 3)"},
      {"[1 2]", "!ion: unexpected rune '2' (offset 3)"},
      {"[1)", "!ion: unexpected rune ')' (offset 2)"},
      {"(1,2)", "!ion: unexpected rune ',' (offset 2)"},
      {"(1]", "!ion: unexpected rune ']' (offset 2)"},
      {"{a:1 b:2}", "!ion: unexpected rune 'b' (offset 5)"},
      {"{a}", "!ion: unexpected rune '}' (offset 2)"},
      {"{a:}", "!ion: unexpected rune '}' (offset 3)"},
      {"{,}", "!ion: unexpected rune ',' (offset 1)"},
      {"{null: 1}", "!ion: syntax error: unquoted keyword 'null' as field name (offset 1)"},
      {"{true: 1}", "!ion: syntax error: unquoted keyword 'true' as field name (offset 1)"},
      {"{1: 2}", "!ion: unexpected token '1' (offset 1)"},
      {"{$10: 2}", "!ion: Symbol token not found for SID '10' in symbol table " + kSystemTable},
      {"[1, 2", "!ion: unexpected end of input (offset 5)"},
      {"{a: [1, {b: (", "!ion: unexpected end of input (offset 13)"},
      {"[1] ]", "[1] !ion: unexpected rune ']' (offset 4)"},
      {"}", "!ion: unexpected rune '}' (offset 0)"},
  });
}

// A top-level $ion_1_0 is consumed, gives no value, and drops local symbols, so a written after it
// has no ID. Inside a list $ion_1_0 is a plain symbol with ID 2. A local table gives its symbols
// IDs from 10: a is 10, b is 11. An import not found in the catalog but with max_id 2 reserves IDs
// 10 and 11 without text, so temp is 12. imports:$ion_symbol_table appends to the current table.
// Non-string entries still take an ID. A table that is not the first annotation, or is not a
// struct, is an ordinary value. An unknown version fails.
TEST(TextReader, SystemValues) {
  runTable({
      {"$ion_1_0 1 $ion_1_0", "1"},
      {"$ion_symbol_table::{symbols:[\"a\", \"b\"]} $10 b $11 a::$10",
       "'a'#10 'b'#11 'b'#11 'a'#10"},
      {"$ion_symbol_table::{imports:[{name:\"t\", version:1, max_id:2}], symbols:[\"temp\"]} "
       "$10 temp $12",
       "?#10 'temp'#12 'temp'#12"},
      {"$ion_symbol_table::{symbols:[\"a\"]} $ion_1_0 a", "'a'#-1"},
      {"$ion_symbol_table::{symbols:[\"a\"]} $ion_symbol_table::{imports:$ion_symbol_table, "
       "symbols:[\"b\"]} $11",
       "'b'#11"},
      {"$3::{symbols:[\"x\"]} '$ion_symbol_table'::{symbols:[\"y\"]} $10", "'y'#10"},
      {"'$ion_1_0' $2 a::$ion_1_0 [$ion_1_0]", "'$ion_1_0'#2 ['$ion_1_0'#2]"},
      {"$ion_symbol_table::{symbols:[null, 1, \"\"]} $10 $11 $12", "?#10 ?#11 ''#12"},
      {"x::$ion_symbol_table::{symbols:[\"a\"]}", "{symbols#7:[\"a\"]}"},
      {"$ion_symbol_table::[1]", "[1]"},
      {"$ion_symbol_table::null.struct $10",
       "!ion: Symbol token not found for SID '10' in symbol table " + kSystemTable},
      {"$ion_symbol_table::{symbols:[\"a\"]} $11",
       "!ion: Symbol token not found for SID '11' in symbol table "
       "$ion_symbol_table::{imports:[],symbols:[\"a\"]}"},
      {"$ion_symbol_table::{imports:[{name:\"t\"}]}",
       "!ion: import of shared table t/1 lacks a valid max_id, but an exact match was not found "
       "in the catalog"},
      {"1 $ion_2_0 2", "1 !ion: unsupported version 2.0 (offset 2)"},
      {"$ion_symbol_table::{symbols:[\"a\"", "!ion: unexpected end of input (offset 32)"},
  });
}

TEST(TextReader, WhiteSpaceAndComments) {
  runTable({
      {"", ""},
      {" \t\r\n\v\f// only a comment", ""},
      {"/* a */ 1 /* b */", "1"},
      // A block comment holding "//" or a lone '*', split across reads at every byte.
      {"/* p://w */ 1 /** x * / y **/ 2", "1 2"},
      {"// x\r1\r\n2", "1 2"},
      {"/* never closed", "!ion: unexpected end of input (offset 15)"},
      {"1 /", "1 !ion: unexpected rune '/' (offset 2)"},
      {"\x01", "!ion: unexpected rune '\\x01' (offset 0)"},
      {"\xc3\xa9", "!ion: unexpected rune '\xc3\xa9' (offset 0)"},
      {"\xff", "!ion: unexpected rune '\xef\xbf\xbd' (offset 0)"},
      {"\xc2\x85", "!ion: unexpected rune '\\u0085' (offset 0)"},
      {"\\", "!ion: unexpected rune '\\\\' (offset 0)"},
  });
}

// Each bound from ion/limits.h is tested just inside and just past its edge. failureOf returns the
// failure text without the "!" that dumpText adds, or an empty string when the input reads to its
// end.
TEST(TextReader, Bounds) {
  // kMaxDepth opening brackets and as many closing ones make the deepest nesting allowed, which
  // must read with no failure.
  std::string deep(ion::kMaxDepth, '[');
  deep += std::string(ion::kMaxDepth, ']');
  EXPECT_EQ(iontest::failureOf(deep), "");
  // One level deeper must fail. The expected text fixes both the limit the message reports and the
  // offset where reading stops.
  std::string tooDeep(ion::kMaxDepth + 1, '[');
  EXPECT_EQ(iontest::failureOf(tooDeep + std::string(ion::kMaxDepth + 1, ']')),
            "ion: values nested more than 200 deep (offset 201)");

  // Built by appending, as "literal" + std::string meets a false GCC 12 -O3 -Wrestrict report.
  std::string longString = std::string("\"").append(ion::kMaxLobBytes + 1, 'a').append("\"");
  // rfind(prefix, 0) == 0 holds only when the failure text starts with the message, so anything
  // after it, such as an offset, is left unchecked.
  EXPECT_EQ(
      iontest::failureOf(longString).rfind("ion: string or lob longer than 16777216 bytes", 0), 0u);

  // The list gets kMaxValueCount elements, each followed by a comma, and the closing bracket is
  // added in the check.
  std::string many = "[";
  for (size_t i = 0; i < ion::kMaxValueCount; ++i)
    many += "1,";
  // many ends in "1,", so many.size() - 2 is the offset of the last 1. The failure is reported
  // where that element begins.
  EXPECT_EQ(iontest::failureOf(many + "]"), "ion: more than 1048576 values in one value (offset " +
                                                std::to_string(many.size() - 2) + ")");

  // A value bigger than the bound fails on the way instead of growing without end.
  std::string huge = std::string("[").append(ion::kMaxValueBytes + 8192, ' ').append("]");
  // The padding is spaces, so the depth and the element count stay far below their bounds and only
  // the byte bound can trip.
  EXPECT_EQ(iontest::failureOf(huge).rfind("ion: value longer than 16777216 bytes", 0), 0u);
}

} // namespace

namespace {

// Values that are never entered are skipped by next() and stepOut(), and still checked in full.
TEST(TextReader, UnenteredContainersAreSkippedAndChecked) {
  // One input, the space-separated type names that next() reports at the top level without ever
  // stepping in, and the expected failure text, empty when the input reads to its end.
  struct SkipCase {
    std::string input;
    std::string topLevelTypes; // the top-level values seen by next() alone
    std::string failure;
  };
  // In each failing row the bad rune lies inside a container that is never entered. The types stop
  // at that container, and the 4 after it is never reached.
  const std::vector<SkipCase> cases = {
      {"[1, [2], {a: (3 {{aGk=}})}] {} 4", "list struct int", ""},
      {"[1, {a: ?}] 4", "list", "ion: unexpected rune '?' (offset 8)"},
      {"{a: [1, 2} 4", "struct", "ion: unexpected rune '}' (offset 9)"},
      {"([{\"s\" : '''x'''}]) 5", "sexp int", ""},
  };
  for (const auto& c : cases) {
    // A chunk of 1 makes the skip resume across many reads. SIZE_MAX is the other pass, the same
    // one the table tests make without a chunk argument.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      ion::MemoryInput in(c.input, chunk);
      auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
      std::string types;
      // Each call here also moves past any container left unentered by the previous step, which is
      // where the skipped content gets checked.
      while (r->next())
        types += std::string(types.empty() ? "" : " ") + iontest::typeName(r->type());
      EXPECT_EQ(types, c.topLevelTypes) << c.input;
      // failure() is null when reading ended normally, and comparing against "" covers that case.
      EXPECT_EQ(r->failure() ? r->failure()->text : "", c.failure) << c.input;
    }
  }
  // Inside a struct, a field left unread (as the converter does with unknown names).
  ion::MemoryInput in("{$0: [1, {b: 2}], c: 3}");
  auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
  ASSERT_TRUE(r->next());
  ASSERT_TRUE(r->stepIn());
  ASSERT_TRUE(r->next());
  // With no text for $0, the name's text optional stays empty instead of holding a string.
  EXPECT_FALSE(r->fieldName().text.has_value());
  // This next() must skip the whole unentered list [1, {b: 2}], including the struct inside it, to
  // reach field c.
  ASSERT_TRUE(r->next());
  EXPECT_EQ(r->fieldName().text, "c");
  EXPECT_FALSE(r->next());
  // After the struct's last field, stepOut returns to the top level, which depth() reports as 0.
  EXPECT_TRUE(r->stepOut());
  EXPECT_EQ(r->depth(), 0u);
}

} // namespace
