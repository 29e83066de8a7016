// Throughput of the whole conversion (reader over a file, decodeNext, renderJson) for the
// three streams the gateway is sized for: 200,000 sensor values in text and in binary, and
// 2,000 large values (a 4 KiB string and a 16 KiB blob) in binary. Prints the median of
// several runs as MB/s of Ion input and values/s, for the whole conversion and for the reader
// alone (every value read, nothing kept), which shows what the conversion adds to reading.
// Usage: convert_bench [RUNS]   (default 7; at least 5 are used)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "ion/input.h"
#include "ion/reader.h"
#include "ion/writer.h"

namespace {

constexpr int kSensorValues = 200000;
constexpr int kLargeValues = 2000;

void writeSensorValue(ion::Writer& w, int i) {
  static const char* kKinds[] = {"reading", "alarm", "heartbeat"};
  w.beginStruct();
  w.fieldName("time");
  ion::TimestampFields t;
  t.year = 2024;
  t.month = 5;
  t.day = 1;
  t.hour = 12;
  t.minute = i / 60 % 60;
  t.second = i % 60;
  t.fraction = std::to_string(100 + i % 900);
  w.writeTimestamp(t);
  w.fieldName("kind");
  w.writeSymbol(kKinds[i % 3]);
  w.fieldName("count");
  w.writeInt(i);
  w.fieldName("level");
  w.writeDecimal(std::to_string(1000 + i % 9000), -2);
  w.fieldName("axes");
  w.beginList();
  w.writeFloat(0.001 * i);
  w.writeFloat(-9.81 + 0.0001 * (i % 100));
  w.writeFloat(1.5e-3 * (i % 7));
  w.end();
  w.fieldName("note");
  w.writeString(i % 10 == 0 ? "door open" : "ok");
  w.fieldName("flags");
  w.beginStruct();
  w.fieldName("ok");
  w.writeBool(i % 2 == 0);
  w.fieldName("stale");
  w.writeBool(i % 5 == 0);
  w.end();
  w.end();
}

void writeLargeValue(ion::Writer& w, int i) {
  std::string text(4096, 'a' + static_cast<char>(i % 26));
  std::string blob(16384, '\0');
  for (size_t k = 0; k < blob.size(); ++k)
    blob[k] = static_cast<char>((k * 131 + static_cast<size_t>(i)) & 0xFF);
  w.beginStruct();
  w.fieldName("text");
  w.writeString(text);
  w.fieldName("blob");
  w.writeBlob(blob);
  w.end();
}

std::string makeStream(ion::Writer& w, int count, void (*one)(ion::Writer&, int)) {
  for (int i = 0; i < count; ++i)
    one(w, i);
  base::Result<std::string> bytes = w.finish();
  if (!bytes.ok()) {
    std::fprintf(stderr, "writer: %s\n", bytes.error().text.c_str());
    std::exit(1);
  }
  return bytes.value();
}

std::string saveTemp(const std::string& bytes) {
  char path[] = "/tmp/convert_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("temp file");
    std::exit(1);
  }
  close(fd);
  return path;
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double seconds;
  double cpuSeconds;
  size_t values;
  size_t outputBytes;
};

// Reads every value of the current level with the reader alone, as the decoder does but
// keeping nothing: what the conversion costs beyond reading shows against it.
bool walk(ion::Reader& r, std::string& scratch) {
  ion::Int i;
  ion::Decimal d;
  ion::Symbol sym;
  while (r.next()) {
    bool ok = true;
    if (!r.isNull()) {
      switch (r.type()) {
      case ion::Type::kBool: {
        bool b;
        ok = r.readBool(b);
        break;
      }
      case ion::Type::kInt:
        ok = r.readInt(i);
        break;
      case ion::Type::kFloat: {
        double f;
        ok = r.readFloat(f);
        break;
      }
      case ion::Type::kDecimal:
        ok = r.readDecimal(d);
        break;
      case ion::Type::kTimestamp:
        ok = r.readTimestamp();
        break;
      case ion::Type::kSymbol:
        ok = r.readSymbol(sym);
        break;
      case ion::Type::kString:
      case ion::Type::kClob:
      case ion::Type::kBlob:
        ok = r.readBytes(scratch);
        break;
      case ion::Type::kList:
      case ion::Type::kSexp:
      case ion::Type::kStruct:
        ok = r.stepIn() && walk(r, scratch) && r.stepOut();
        break;
      default:
        break;
      }
    }
    if (!ok)
      return false;
    if (r.depth() == 0)
      return true; // one top-level value
  }
  return r.depth() != 0 && !r.failure();
}

enum class Mode { kWhole, kReader };

// One whole conversion of the file, one DecodedValue reused for every value, through FdInput
// so every read is a real 4096-byte read(2). Mode kReader reads the values with the reader
// alone instead (see walk()).
Run convertFile(const std::string& path, Mode mode) {
  int fd = open(path.c_str(), O_RDONLY);
  auto start = std::chrono::steady_clock::now();
  double cpuStart = threadCpuSeconds();
  ion::FdInput input(fd, path);
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  convert::ValueDecoder decoder(*reader);
  convert::DecodedValue data; // reused, so its buffers are allocated once
  std::string scratch;
  Run run{0, 0, 0, 0};
  for (;;) {
    if (mode == Mode::kReader) {
      if (!walk(*reader, scratch)) {
        if (reader->failure()) {
          std::fprintf(stderr, "read: %s\n", reader->failure()->text.c_str());
          std::exit(1);
        }
        break;
      }
      ++run.values;
      continue;
    }
    base::Status s = decoder.decodeNext(data);
    if (!s.ok()) {
      if (s.error().text != "ion: no input to decode") {
        std::fprintf(stderr, "decode: %s\n", s.error().text.c_str());
        std::exit(1);
      }
      break;
    }
    ++run.values;
    base::Result<std::string> json = convert::renderJson(data);
    if (!json.ok()) {
      std::fprintf(stderr, "render: %s\n", json.error().text.c_str());
      std::exit(1);
    }
    run.outputBytes += json->size();
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpuSeconds = threadCpuSeconds() - cpuStart;
  close(fd);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints wall-clock figures and, since the machine may be shared, the same figures from the
// thread's own CPU time.
void measure(const char* name, const std::string& bytes, int expectedValues, int runs, Mode mode) {
  std::string path = saveTemp(bytes);
  convertFile(path, mode); // warms the page cache and the allocator
  std::vector<double> seconds, cpu;
  Run last{};
  for (int r = 0; r < runs; ++r) {
    last = convertFile(path, mode);
    if (last.values != static_cast<size_t>(expectedValues)) {
      std::fprintf(stderr, "%s: %zu values, expected %d\n", name, last.values, expectedValues);
      std::exit(1);
    }
    seconds.push_back(last.seconds);
    cpu.push_back(last.cpuSeconds);
  }
  unlink(path.c_str());
  double wall = median(seconds), own = median(cpu);
  std::printf("%-14s %-7s input %6.2f MB  output %6.2f MB | wall: median %7.2f ms %7.1f MB/s "
              "%9.0f values/s | cpu: median %7.2f ms %7.1f MB/s %9.0f values/s | %d runs\n",
              name, mode == Mode::kWhole ? "whole" : "reader", bytes.size() / 1e6,
              last.outputBytes / 1e6, wall * 1e3, bytes.size() / 1e6 / wall, expectedValues / wall,
              own * 1e3, bytes.size() / 1e6 / own, expectedValues / own, runs);
}

} // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  ion::TextWriter text;
  ion::BinaryWriter binary;
  ion::BinaryWriter large;
  std::string sensorText = makeStream(text, kSensorValues, writeSensorValue);
  std::string sensorBinary = makeStream(binary, kSensorValues, writeSensorValue);
  std::string largeBinary = makeStream(large, kLargeValues, writeLargeValue);
  for (Mode mode : {Mode::kWhole, Mode::kReader}) {
    measure("sensor text", sensorText, kSensorValues, runs, mode);
    measure("sensor binary", sensorBinary, kSensorValues, runs, mode);
    measure("large binary", largeBinary, kLargeValues, runs, mode);
  }
  return 0;
}
