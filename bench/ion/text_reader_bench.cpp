// Prints how fast the text reader walks sensor-like values through the Reader interface, the
// way the converter does (every scalar read, every container entered). Figures are medians of
// several runs over the same in-memory stream, delivered in 4096-byte reads like a device.
// Usage: ion_text_bench [values] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ion/input.h"
#include "ion/reader.h"
#include "ion/source.h"

namespace {

const char kSensorValue[] =
    "{ts: 2024-05-01T12:30:00.123Z, status: ok, count: 42, temp: 21.50, accel: [0.1e0, "
    "-0.2e0, 9.81e0], note: \"fine\", flags: {a: true, b: false}}\n";

// Reads the current value in full; returns the number of values read (containers included).
size_t walk(ion::Reader& r, ion::Int& i, ion::Decimal& d, ion::Symbol& s, std::string& bytes) {
  if (r.isNull())
    return 1;
  double f;
  bool b;
  switch (r.type()) {
  case ion::Type::kBool:
    return r.readBool(b) ? 1 : 0;
  case ion::Type::kInt:
    return r.readInt(i) ? 1 : 0;
  case ion::Type::kFloat:
    return r.readFloat(f) ? 1 : 0;
  case ion::Type::kDecimal:
    return r.readDecimal(d) ? 1 : 0;
  case ion::Type::kTimestamp:
    return r.readTimestamp() ? 1 : 0;
  case ion::Type::kSymbol:
    return r.readSymbol(s) ? 1 : 0;
  case ion::Type::kString:
  case ion::Type::kClob:
  case ion::Type::kBlob:
    return r.readBytes(bytes) ? 1 : 0;
  default: {
    size_t n = 1;
    r.stepIn();
    while (r.next())
      n += walk(r, i, d, s, bytes);
    return r.stepOut() ? n : 0;
  }
  }
}

} // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string stream;
  stream.reserve(count * sizeof kSensorValue);
  for (size_t k = 0; k < count; ++k)
    stream += kSensorValue;

  // Wall time and the thread's CPU time: on a shared, loaded machine the CPU time is the
  // figure that shows the reader's own cost.
  std::vector<double> seconds, cpuSeconds;
  size_t scalars = 0;
  for (int run = 0; run < runs; ++run) {
    ion::MemoryInput in(stream, 4096);
    auto r = ion::newTextReader(std::make_unique<ion::ByteSource>(in));
    ion::Int i;
    ion::Decimal d;
    ion::Symbol s;
    std::string bytes;
    size_t values = 0;
    scalars = 0;
    timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto t0 = std::chrono::steady_clock::now();
    while (r->next()) {
      scalars += walk(*r, i, d, s, bytes);
      ++values;
    }
    auto t1 = std::chrono::steady_clock::now();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    if (r->failure() || values != count) {
      std::fprintf(stderr, "read failed: %s\n", r->failure() ? r->failure()->text.c_str() : "");
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    cpuSeconds.push_back(double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpuSeconds.begin(), cpuSeconds.end());
  double wall = seconds[seconds.size() / 2];
  double median = cpuSeconds[cpuSeconds.size() / 2];
  std::printf("text reader: %zu sensor values (%zu bytes, %zu Ion values each), %d runs\n", count,
              stream.size(), scalars / count, runs);
  std::printf("  CPU time median %.3f s (min %.3f, max %.3f); wall time median %.3f s\n", median,
              cpuSeconds.front(), cpuSeconds.back(), wall);
  std::printf("  %.2f million top-level values/s, %.1f MB/s, %.0f ns per top-level value\n",
              count / median / 1e6, stream.size() / median / 1e6, median / count * 1e9);
  return 0;
}
