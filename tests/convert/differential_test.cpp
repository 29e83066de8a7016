// The gateway's conversion (decodeNext into a reused DecodedValue, then renderJson) against the
// plain reference conversion, over every file of the conformance corpus and thousands of
// generated values of every type, in both encodings: the same messages byte for byte and the
// same failures, value after value. The decoder runs its steps over the reader's own class when
// it knows it; each comparison is made again with a reader it does not know, so that the steps'
// instance over the ion::Reader interface is held to the same output.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/convert.h"
#include "convert/reference.h"
#include "ion/input.h"
#include "ion/limits.h"
#include "ion/reader.h"
#include "ion/writer.h"

namespace convert {
namespace {

namespace fs = std::filesystem;
using reference::Outcome;

// Stops at a clean end, once the reader is terminal, or after one pass per byte (a stuck
// decoder then shows as a difference instead of a hang).
template <class Step>
std::vector<Outcome> outcomes(const std::string& bytes, size_t chunk, Step step) {
  std::vector<Outcome> out;
  ion::MemoryInput input(bytes, chunk);
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  for (size_t i = 0; i < bytes.size() + 2; ++i) {
    Outcome o = step(*reader);
    if (o.kind == Outcome::Kind::kDecodeFailure && o.text == "ion: no input to decode")
      return out;
    out.push_back(std::move(o));
    if (reader->failure())
      return out;
  }
  return out;
}

// A reader class the decoder does not know: every call goes on to a real reader through the
// interface, and the current value's type, nullness and field name are copied after each move.
class ForwardingReader final : public ion::Reader {
public:
  explicit ForwardingReader(ion::Reader& inner) : inner_(inner) { follow(true); }

  bool next() override { return follow(inner_.next()); }
  const base::Error* failure() const override { return inner_.failure(); }
  bool readBool(bool& out) override { return inner_.readBool(out); }
  bool readInt(ion::Int& out) override { return inner_.readInt(out); }
  bool readFloat(double& out) override { return inner_.readFloat(out); }
  bool readDecimal(ion::Decimal& out) override { return inner_.readDecimal(out); }
  bool readTimestamp() override { return inner_.readTimestamp(); }
  bool readSymbol(ion::Symbol& out) override { return inner_.readSymbol(out); }
  bool readBytes(std::string& out) override { return inner_.readBytes(out); }
  bool stepIn() override { return follow(inner_.stepIn()); }
  bool stepOut() override { return follow(inner_.stepOut()); }
  size_t depth() const override { return inner_.depth(); }
  uint64_t position() const override { return inner_.position(); }
  uint64_t topLevelStart() const override { return inner_.topLevelStart(); }
  const ion::SymbolTable& symbols() const override { return inner_.symbols(); }

private:
  bool follow(bool result) {
    type_ = inner_.type();
    isNull_ = inner_.isNull();
    fieldName_ = &inner_.fieldName();
    return result;
  }

  ion::Reader& inner_;
};

std::vector<Outcome> viaGateway(const std::string& bytes, size_t chunk, bool forwarded) {
  std::unique_ptr<ForwardingReader> forwarder;
  std::unique_ptr<ValueDecoder> decoder;
  DecodedValue data; // reused, as a loop that keeps its buffers would
  return outcomes(bytes, chunk, [&](ion::Reader& reader) {
    if (!decoder) {
      if (forwarded)
        forwarder = std::make_unique<ForwardingReader>(reader);
      decoder = std::make_unique<ValueDecoder>(forwarded ? *forwarder : reader);
    }
    base::Status s = decoder->decodeNext(data);
    if (!s.ok())
      return Outcome{Outcome::Kind::kDecodeFailure, s.error().text};
    base::Result<std::string> json = renderJson(data);
    if (!json.ok())
      return Outcome{Outcome::Kind::kRenderFailure, json.error().text};
    return Outcome{Outcome::Kind::kMessage, std::move(json.value())};
  });
}

std::vector<Outcome> viaReference(const std::string& bytes, size_t chunk) {
  return outcomes(bytes, chunk, [](ion::Reader& reader) { return reference::convertNext(reader); });
}

std::string show(const std::vector<Outcome>& v) {
  std::string s;
  for (const Outcome& o : v) {
    s += o.kind == Outcome::Kind::kMessage         ? "  "
         : o.kind == Outcome::Kind::kDecodeFailure ? "! "
                                                   : "? ";
    s += o.text.substr(0, 300) + "\n";
  }
  return s;
}

// Compares the two over bytes, whole and (when small enough) cut into 1- and 7-byte reads.
void expectSame(const std::string& bytes, const std::string& name) {
  for (size_t chunk : {SIZE_MAX, size_t{7}, size_t{1}}) {
    if (chunk != SIZE_MAX && bytes.size() > 20000)
      continue;
    std::vector<Outcome> plain = viaReference(bytes, chunk);
    for (bool forwarded : {false, true}) {
      std::vector<Outcome> gateway = viaGateway(bytes, chunk, forwarded);
      if (gateway != plain) {
        ADD_FAILURE() << name << " (reads of " << chunk << " bytes"
                      << (forwarded ? ", through the interface" : "") << ")\ngateway:\n"
                      << show(gateway) << "reference:\n"
                      << show(plain);
        return;
      }
    }
  }
}

TEST(ConversionDifferential, EveryConformanceFileConvertsAsTheReferenceDoes) {
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(IONRELAY_ION_TESTS_DIR)) {
    if (!entry.is_regular_file())
      continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".ion" && ext != ".10n")
      continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    expectSame(ss.str(), entry.path().string());
    ++files;
  }
  EXPECT_GT(files, 500u) << "no conformance corpus at " << IONRELAY_ION_TESTS_DIR;
}

// Random values of every type, with the edges each type has.
class Generator {
public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  void value(ion::Writer& w, int depth) {
    if (pick(6) == 0)
      w.annotate(pick(2) ? "a" : "$ion_symbol_table_not");
    int kind = depth > 5 ? static_cast<int>(pick(10)) : static_cast<int>(pick(13));
    switch (kind) {
    case 0:
      if (pick(2))
        w.writeNull();
      else
        w.writeNull(static_cast<ion::Type>(1 + pick(12)));
      return;
    case 1:
      return w.writeBool(pick(2));
    case 2:
      return integer(w);
    case 3:
      return floating(w);
    case 4:
      return decimal(w);
    case 5:
      return w.writeTimestamp(pick(2) ? "2024-05-01T12:30:00.123Z" : "2007-02-23");
    case 6:
      if (pick(3) == 0)
        return w.writeSymbolId(static_cast<int64_t>(pick(12)));
      return w.writeSymbol(text(12));
    case 7:
      return w.writeString(pick(8) == 0 ? longText() : text(40));
    case 8:
      if (pick(2))
        return w.writeClob(bytes(pick(8) == 0 ? 6000 : 40));
      return w.writeBlob(bytes(pick(8) == 0 ? 17000 : 40));
    case 9:
      return w.writeDecimal("0", -3);
    case 10:
    case 11: {
      if (kind == 10)
        pick(2) ? w.beginList() : w.beginSexp();
      else
        w.beginStruct();
      size_t n = pick(6);
      for (size_t i = 0; i < n; ++i) {
        if (kind == 11)
          fieldName(w);
        value(w, depth + 1);
      }
      return w.end();
    }
    default: {
      // A struct whose keys arrive sorted, the common case, with now and then one repeated.
      w.beginStruct();
      const char* keys[] = {"a", "b", "bb", "c", "d", "e"};
      for (const char* k : keys) {
        w.fieldName(pick(5) == 0 ? "a" : k);
        value(w, depth + 1);
      }
      return w.end();
    }
    }
  }

  // Structs and lists nested depth times, alternately, around an integer.
  static void nested(ion::Writer& w, size_t depth) {
    bool inStruct = false;
    for (size_t i = 0; i < depth; ++i) {
      if (inStruct)
        w.fieldName("k");
      inStruct = i % 2 == 0;
      if (inStruct)
        w.beginStruct();
      else
        w.beginList();
    }
    if (inStruct)
      w.fieldName("k");
    w.writeInt(1);
    for (size_t i = 0; i < depth; ++i)
      w.end();
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void floating(ion::Writer& w) {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1e21,
                                    999999999999999900000.0,
                                    1e-6,
                                    1e-7,
                                    5e-324,
                                    1.7976931348623157e308,
                                    0.1,
                                    1.0 / 3,
                                    100,
                                    -2.5e300,
                                    1e15,
                                    1e16,
                                    123456789012345.6,
                                    9007199254740993.0,
                                    999999999999999.9,
                                    0.000001000000000000001};
    switch (pick(7)) {
    case 0:
      return w.writeFloat(kEdges[pick(std::size(kEdges))]);
    case 6: { // 1 to 16 significant digits, some ending in zeros, read back from their text
      uint64_t digits = rng_() % 10000000000000000u / static_cast<uint64_t>(std::pow(10, pick(16)));
      std::string text =
          std::to_string(digits) + "e" + std::to_string(static_cast<int>(pick(44)) - 30);
      return w.writeFloat(std::strtod(text.c_str(), nullptr));
    }
    case 1: { // any bit pattern, NaN and the infinities included
      uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return w.writeFloat(d);
    }
    case 2:
      return w.writeFloat32(static_cast<float>(
          std::ldexp(static_cast<double>(rng_() >> 40), static_cast<int>(pick(80)) - 60)));
    case 3: // a sensor reading: a few decimal digits
      return w.writeFloat(static_cast<double>(static_cast<int64_t>(pick(2000000)) - 1000000) /
                          std::pow(10.0, static_cast<double>(pick(9))));
    case 4: // up to 17 digits at any magnitude
      return w.writeFloat(static_cast<double>(rng_() >> pick(64)) *
                          std::pow(10.0, static_cast<double>(pick(60)) - 40));
    default:
      return w.writeFloat(
          std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(pick(200)) - 150));
    }
  }

private:
  void integer(ion::Writer& w) {
    static const char* kEdges[] = {"0",
                                   "-1",
                                   "9223372036854775807",
                                   "-9223372036854775808",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "-123456789012345678901234567890"};
    if (pick(3) == 0)
      return w.writeBigInt(kEdges[pick(std::size(kEdges))]);
    w.writeInt(static_cast<int64_t>(rng_()) >> pick(64));
  }

  void decimal(ion::Writer& w) {
    std::string digits = std::to_string(rng_() >> pick(64));
    if (pick(4) == 0)
      digits += std::to_string(rng_()) + std::to_string(rng_());
    if (pick(3) == 0)
      digits = "-" + digits;
    int32_t exponent = static_cast<int32_t>(pick(80)) - 50;
    if (pick(30) == 0)
      exponent = pick(2) ? 4090 : -4100; // around the expansion bound
    w.writeDecimal(pick(10) == 0 ? "-0" : digits, exponent);
  }

  void fieldName(ion::Writer& w) {
    if (pick(6) == 0)
      return w.fieldNameId(static_cast<int64_t>(pick(10))); // $0 leaves the field out
    static const char* kNames[] = {"b", "a", "a", "", "A", "ab", "é", "a\"b", "<&>", "z"};
    w.fieldName(kNames[pick(std::size(kNames))]);
  }

  // Valid UTF-8 with every kind of escape and multi-byte character.
  std::string text(size_t maxLength) {
    static const char* kPieces[] = {"a", "Z", "/", "\"",     "\\",     "\n", "\x1b", "\x7f", "<",
                                    ">", "&", "é", "\u2028", "\u2029", "😀",  "\t",   " "};
    std::string s;
    for (size_t n = pick(maxLength); n > 0; --n)
      s += kPieces[pick(std::size(kPieces))];
    return s;
  }
  std::string longText() {
    std::string s = text(20);
    s.append(3000 + pick(6000), 'x');
    return s + text(20);
  }
  std::string bytes(size_t maxLength) {
    std::string s(pick(maxLength + 1), '\0');
    for (char& c : s)
      c = static_cast<char>(rng_());
    return s;
  }

  std::mt19937_64 rng_;
};

std::string finished(ion::Writer& w) {
  base::Result<std::string> bytes = w.finish();
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().text);
  return bytes.ok() ? bytes.value() : std::string();
}

TEST(ConversionDifferential, GeneratedValuesOfEveryTypeConvertAsTheReferenceDoes) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    for (bool binary : {false, true}) {
      Generator g(seed);
      std::unique_ptr<ion::Writer> w;
      if (binary)
        w = std::make_unique<ion::BinaryWriter>();
      else
        w = std::make_unique<ion::TextWriter>();
      for (int i = 0; i < 100; ++i)
        g.value(*w, 0);
      expectSame(finished(*w), "seed " + std::to_string(seed) + (binary ? " binary" : " text"));
    }
  }
}

// Floats in bulk, since their digits have a fast path of their own: short decimals, every
// magnitude, bit patterns and the edges of the plain form.
TEST(ConversionDifferential, FloatsOfEveryMagnitudeConvertAsTheReferenceDoes) {
  for (bool binary : {false, true}) {
    Generator g(99);
    std::unique_ptr<ion::Writer> w;
    if (binary)
      w = std::make_unique<ion::BinaryWriter>();
    else
      w = std::make_unique<ion::TextWriter>();
    for (int i = 0; i < 50000; ++i)
      g.floating(*w);
    expectSame(finished(*w), binary ? "floats, binary" : "floats, text");
  }
}

// Doubles whose shortest digits are 16 or 17 long, which have an exact path of their own, and
// the neighbours of that path that it must leave to std::to_chars: numbers that a shorter
// decimal reads back as, powers of two (whose range of readings is narrower below them), exact
// binary fractions (some halfway between two candidates), a 32-bit sensor's readings widened
// and the ends of its range.
TEST(ConversionDifferential, DoublesOfSixteenAndSeventeenDigitsConvertAsTheReferenceDoes) {
  std::mt19937_64 rng(7);
  auto bitsOf = [](double x) { return std::bit_cast<uint64_t>(x); };
  auto near = [&](double x, uint64_t spread) {
    return std::bit_cast<double>(bitsOf(x) + rng() % (2 * spread + 1) - spread);
  };
  const uint64_t lowest = bitsOf(1e-6), highest = bitsOf(0x1p53);
  ion::BinaryWriter w;
  for (int i = 0; i < 200000; ++i) {
    double d = 0;
    switch (i % 7) {
    case 0: // anywhere in the path's range, and just outside it
      d = std::bit_cast<double>(lowest - 8 + rng() % (highest - lowest + 16));
      break;
    case 1: // next to a sensor's reading
      d = near(static_cast<double>(1 + rng() % 2000000) / std::pow(10.0, rng() % 9), 2);
      break;
    case 2: // next to a power of two
      d = near(std::ldexp(1.0, static_cast<int>(rng() % 80) - 22), 1);
      break;
    case 3: // next to the ends of the range
      d = near(rng() % 2 ? 0x1p53 : 1e-6, 1000);
      break;
    case 4: // next to 10^16 and 10^17 scaled into the range
      d = near(std::pow(10.0, static_cast<double>(rng() % 22) - 6), 3);
      break;
    case 5: // exact binary fractions with many digits
      d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 76));
      break;
    default: // a 32-bit float's reading, widened
      d = static_cast<float>(static_cast<double>(1 + rng() % 2000000) / std::pow(10.0, rng() % 9));
      break;
    }
    w.writeFloat(rng() % 2 ? d : -d);
  }
  expectSame(finished(w), "doubles of 16 and 17 digits");
}

TEST(ConversionDifferential, DeepNestingAroundTheDepthBoundConvertsAsTheReferenceDoes) {
  for (size_t depth :
       {size_t{1}, size_t{50}, ion::kMaxDepth - 1, ion::kMaxDepth, ion::kMaxDepth + 1}) {
    for (bool binary : {false, true}) {
      std::unique_ptr<ion::Writer> w;
      if (binary)
        w = std::make_unique<ion::BinaryWriter>();
      else
        w = std::make_unique<ion::TextWriter>();
      Generator::nested(*w, depth);
      w->writeInt(7); // the value after it
      expectSame(finished(*w), "depth " + std::to_string(depth));
    }
  }
}

// What the writer cannot produce: text that is not UTF-8, symbol tables written by hand,
// symbols by ID in text, unknown keys, and a value cut short.
TEST(ConversionDifferential, HandWrittenTextStreamsConvertAsTheReferenceDoes) {
  const std::string cases[] = {
      "\"\xff\xfe\xc3\" \"a\xe2\x82\" {'\xc0\xaf': 1}",
      "$ion_symbol_table::{imports:[{name:\"t\", version:1, max_id:2}], symbols:[\"temp\"]} "
      "$10 temp $12 {$12: 1, $10: 2, temp: 3, $0: 4} $13 5",
      "$ion_symbol_table::{symbols:[\"b\", \"a\", null, \"b\"]} {$10: 1, $11: 2, $12: 3, $13: 4}",
      "{b: 1, a: 2, a: 3} {'B': 1, a: 2, \"A\": 3} {\"$4\": 1, $5: 2} {a: nan, b: 1} "
      "{b: +inf, a: -inf} [1, nan] {a: {c: 1, b: 2}, a: {z: nan}}",
      "(a + b) x::y::5 t::{a: u::[1]} 1e400 -1e400 1e-400 [[], {}, ()] null.struct",
      "1.5d2 0d3 -0.0 1.50 -12.340 1.5d-3 0.000 -0d-5 123d-1 1d-4096 1d4095 {a: [1, {b: 2,",
      "{a: 1, b: 2, c: {d: 3}} {c: 1, b: 2, a: 3} {x: 1, x: 2, x: nan}",
      // Maps with the keys of the one before, in its order or another, and inside each other.
      "{b: 1, a: 2} {b: 3, a: 4} {b: 5, a: 6, a: 7} {b: 5, a: 6, a: 7} {b: 1, a: {b: 1, a: 2}} "
      "{a: 1, b: 2} {b: 1, a: 2, b: 3} {b: 1, a: 2, b: 3} {bb: 1, b: 2} {b: 1, bb: 2} {bb: 1, b: "
      "2}",
  };
  for (const std::string& c : cases)
    expectSame(c, c);
}

} // namespace
} // namespace convert
