// Throughput of the Ion binary reader alone, walking and reading every value the way the
// converter does, over a MemoryInput (4096-byte reads): sensor-like structs (values/s) and
// values holding a 4 KiB string and a 16 KiB blob (MB/s). For scale, the same bytes drained
// through the ByteSource without decoding. Prints the median of several runs and the ratios.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "ion/reader.h"

namespace {

using ion::Type;

// Encodes v as an Ion VarUInt: 7 bits per byte, most significant group first, with the high bit
// set only on the last byte. For 300 the last byte is 0x80|44 = 0xAC, then 300>>7 = 2 goes in
// front, giving 0x02 0xAC; 0 gives the single byte 0x80.
std::string varUInt(uint64_t v) {
  std::string out(1, static_cast<char>(0x80 | (v & 0x7F)));
  for (v >>= 7; v; v >>= 7)
    out.insert(out.begin(), static_cast<char>(v & 0x7F));
  return out;
}
// Prefixes body with a type descriptor: the type code in the high nibble and the length in the low
// one when the body is under 14 bytes, otherwise 14 followed by a VarUInt length. The 4096-byte
// text in bigStream gets nibble 14 and the length bytes 0x20 0x80.
std::string tv(uint8_t t, const std::string& body) {
  std::string out;
  if (body.size() < 14) {
    out.push_back(static_cast<char>(t << 4 | body.size()));
  } else {
    out.push_back(static_cast<char>(t << 4 | 14));
    out += varUInt(body.size());
  }
  return out + body;
}
// A struct field: the field's symbol ID as a VarUInt, then the encoded value.
std::string fieldOf(uint64_t sid, const std::string& v) { return varUInt(sid) + v; }
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b)
    s.push_back(static_cast<char>(x));
  return s;
}

const std::string kBvm("\xE0\x01\x00\xEA", 4);

// $ion_symbol_table::{symbols:["time","kind","seq","temp","accel","note","flags","a","b","ok"]}
// gives them IDs 10 to 19.
std::string sensorStream(size_t n) {
  std::string syms;
  for (const char* s : {"time", "kind", "seq", "temp", "accel", "note", "flags", "a", "b", "ok"})
    syms += tv(0x8, s);
  std::string lstBody = fieldOf(7, tv(0xB, syms));
  // An annotation wrapper: varUInt(1) is the byte length of the annotation list that follows, here
  // the single ID 3, then the struct built above.
  std::string lst = tv(0xE, varUInt(1) + varUInt(3) + tv(0xD, lstBody));
  std::string out = kBvm + lst;
  const std::string f64 = bytes({0x48, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    std::string body;
    // 2024-05-01T12:30:00.000Z
    body += fieldOf(10, bytes({0x69, 0x80, 0x0F, 0xE8, 0x85, 0x81, 0x8C, 0x9E, 0x80, 0xC3}));
    // A one-byte body holding 19, the ID the local symbol table gives to "ok".
    body += fieldOf(11, tv(0x7, std::string(1, 19)));
    // seq is the low 16 bits of i, big-endian, so it wraps after 65535 in the 500000-value stream;
    // i = 300 gives 0x01 0x2C.
    body += fieldOf(12, tv(0x2, bytes({static_cast<int>(i >> 8 & 0xFF), static_cast<int>(i & 0xFF)})));
    body += fieldOf(13, tv(0x5, bytes({0xC2, 0x09, 0x2A})));
    body += fieldOf(14, tv(0xB, f64 + f64 + f64));
    body += fieldOf(15, tv(0x8, "sensor-7 nominal"));
    // A nested struct with fields 17 and 18 ("a" and "b"), each holding a single-byte value.
    body += fieldOf(16, tv(0xD, fieldOf(17, bytes({0x11})) + fieldOf(18, bytes({0x10}))));
    out += tv(0xD, body);
  }
  return out;
}

// Every value repeats the same bytes: field 4 holds the string and field 5 the blob, both long
// enough to take the VarUInt length path in tv.
std::string bigStream(size_t n) {
  std::string text(4096, 'a');
  for (size_t i = 0; i < text.size(); i += 7)
    text[i] = static_cast<char>('a' + i % 26);
  std::string blob(16384, '\0');
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 31);
  std::string value = tv(0xD, fieldOf(4, tv(0x8, text)) + fieldOf(5, tv(0xA, blob)));
  std::string out = kBvm;
  for (size_t i = 0; i < n; ++i)
    out += value;
  return out;
}

// Reads every value as the converter would; returns how many scalars were read.
size_t walk(ion::Reader& r) {
  size_t n = 0;
  ion::Int i;
  ion::Decimal d;
  ion::Symbol s;
  std::string b;
  double f;
  bool v;
  while (r.next()) {
    ++n;
    if (r.depth() > 0)
      (void)r.fieldName();
    // Nulls count as values but have nothing to read.
    if (r.isNull())
      continue;
    switch (r.type()) {
    case Type::kBool:
      r.readBool(v);
      break;
    case Type::kInt:
      r.readInt(i);
      break;
    case Type::kFloat:
      r.readFloat(f);
      break;
    case Type::kDecimal:
      r.readDecimal(d);
      break;
    case Type::kTimestamp:
      r.readTimestamp();
      break;
    case Type::kSymbol:
      r.readSymbol(s);
      break;
    case Type::kString:
    case Type::kClob:
    case Type::kBlob:
      r.readBytes(b);
      break;
    // A container's children are added to n, and each stepIn is paired with a stepOut before the
    // next sibling is read.
    case Type::kList:
    case Type::kSexp:
    case Type::kStruct:
      r.stepIn();
      n += walk(r);
      r.stepOut();
      break;
    default:
      break;
    }
  }
  return n;
}

// CPU time of this thread: the machine is shared, and wall time would count other work.
double cpuNow() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds this thread spent inside fn.
double seconds(auto&& fn) {
  double t0 = cpuNow();
  fn();
  return cpuNow() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The upper middle element; with the 9 runs of measure that is index 4, the exact middle.
  return v[v.size() / 2];
}

struct Result {
  double decode; // seconds, median
  double drain;  // seconds, median
};

Result measure(const std::string& data, size_t expectTop) {
  std::vector<double> decode, drain;
  // Each run builds a new input and reader, so every run decodes the stream from its first byte.
  for (int run = 0; run < 9; ++run) {
    ion::MemoryInput in(data);
    auto r = ion::newBinaryReader(std::make_unique<ion::ByteSource>(in));
    size_t top = 0;
    decode.push_back(seconds([&] {
      while (r->next()) {
        ++top;
        if (r->type() == Type::kStruct) {
          r->stepIn();
          walk(*r);
          r->stepOut();
        }
      }
    }));
    // Only the top-level count is checked; the count walk returns is discarded. A reader failure
    // or a wrong count ends the process with status 1.
    if (top != expectTop || r->failure()) {
      std::fprintf(stderr, "bench: read %zu values, failure: %s\n", top,
                   r->failure() ? r->failure()->text.c_str() : "none");
      std::exit(1);
    }
    ion::MemoryInput in2(data);
    ion::ByteSource src(in2);
    // The same bytes pulled and discarded without decoding: the cost of delivery alone, which the
    // decode is compared with.
    drain.push_back(seconds([&] {
      while (src.fill() == ion::ByteSource::Fill::kData)
        src.consume(src.size());
    }));
  }
  return {median(decode), median(drain)};
}

} // namespace

int main(int argc, char** argv) {
  // "big" cuts the sensor stream to one value and "sensor" cuts the big stream to one, so only the
  // named case gives meaningful figures.
  const bool bigOnly = argc > 1 && std::string(argv[1]) == "big";
  const bool sensorOnly = argc > 1 && std::string(argv[1]) == "sensor";
  const size_t nSensor = bigOnly ? 1 : 500000;
  const std::string sensor = sensorStream(nSensor);
  Result s = measure(sensor, nSensor);
  std::printf("sensor structs: %zu values, %.1f bytes each\n", nSensor,
              double(sensor.size()) / nSensor);
  // reader/drain is drain time over decode time: with decode 2 s and drain 0.5 s it prints 0.250,
  // the reader's speed as a share of the drain's.
  std::printf("  reader: median %.2f M values/s (%.0f MB/s); drain %.0f MB/s; reader/drain %.3f\n",
              nSensor / s.decode / 1e6, sensor.size() / s.decode / 1e6,
              sensor.size() / s.drain / 1e6, s.drain / s.decode);

  const size_t nBig = sensorOnly ? 1 : 4000;
  const std::string big = bigStream(nBig);
  Result b = measure(big, nBig);
  std::printf("4 KiB string + 16 KiB blob: %zu values, %.0f bytes each\n", nBig,
              double(big.size()) / nBig);
  std::printf("  reader: median %.0f MB/s (%.0f values/s); drain %.0f MB/s; reader/drain %.3f\n",
              big.size() / b.decode / 1e6, nBig / b.decode, big.size() / b.drain / 1e6,
              b.drain / b.decode);
  return 0;
}
