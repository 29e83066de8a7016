// The sensor loop and the hub together: a generated stream of 200,000 sensor values (text and
// binary) pushed through a FIFO into the real loop (decode, render, hand-off to the hub's
// rendezvous queue) with the hub on its own thread, first with no client and then with a few
// clients, each drained by a thread that polls its queue; beside it, the conversion alone over
// the same FIFO. Prints values/s, medians of several runs, the loop's cost over the conversion
// alone, and how often a client fell behind and was dropped (with few processors, a client's
// thread is not always scheduled soon enough to keep up with a stream at full speed).
// Usage: spine_bench [RUNS] [CLIENTS] [fifo|file]   (defaults 11, 4 and fifo)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "convert/convert.h"
#include "hub/hub.h"
#include "ion/input.h"
#include "ion/reader.h"
#include "ion/writer.h"
#include "main/sensor.h"

namespace {

constexpr int kValues = 200000;

std::string sensorStream(ion::Writer& w) {
  for (int i = 0; i < kValues; ++i) {
    w.beginStruct();
    w.fieldName("time");
    w.writeTimestamp("2024-05-01T12:30:00.123Z");
    w.fieldName("status");
    w.writeSymbol(i % 50 ? "ok" : "warn");
    w.fieldName("count");
    w.writeInt(i);
    w.fieldName("temp");
    w.writeDecimal(std::to_string(2000 + i % 500), -2);
    w.fieldName("accel");
    w.beginList();
    w.writeFloat(0.1);
    w.writeFloat(-0.2 + (i % 10) * 0.01);
    w.writeFloat(9.81);
    w.end();
    w.fieldName("note");
    w.writeString("fine");
    w.fieldName("flags");
    w.beginStruct();
    w.fieldName("a");
    w.writeBool(true);
    w.fieldName("b");
    w.writeBool(i % 2 == 0);
    w.end();
    w.end();
  }
  auto bytes = w.finish();
  if (!bytes.ok()) {
    std::fprintf(stderr, "writer: %s\n", bytes.error().text.c_str());
    std::exit(1);
  }
  return bytes.value();
}

// Where the stream comes from: a FIFO fed by a thread (the device stand-in), or a regular
// file written beforehand (nothing else competes for the processors while the loop runs).
bool fromFile = false;

// A FIFO fed by a thread with the whole stream, then closed; or the stream in a file.
struct Feed {
  std::string path;
  std::thread writer;
  Feed(const std::string& dir, const std::string& bytes) : path(dir + "/sensor") {
    unlink(path.c_str());
    if (fromFile) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("write");
        std::exit(1);
      }
      close(fd);
      return;
    }
    if (mkfifo(path.c_str(), 0600) != 0) {
      std::perror("mkfifo");
      std::exit(1);
    }
    writer = std::thread([this, &bytes] {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
          break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~Feed() {
    if (writer.joinable())
      writer.join();
    unlink(path.c_str());
  }
};

double conversionAlone(const std::string& dir, const std::string& bytes) {
  Feed feed(dir, bytes);
  auto start = std::chrono::steady_clock::now();
  int fd = open(feed.path.c_str(), O_RDONLY | O_CLOEXEC);
  ion::FdInput input(fd, feed.path);
  auto reader = ion::newReader(input);
  convert::ValueDecoder decoder(*reader);
  int count = 0;
  // One DecodedValue for every value, as the sensor loop's converter keeps one, so the
  // comparison is between the same conversions.
  convert::DecodedValue data;
  for (;;) {
    if (!decoder.decodeNext(data).ok())
      break;
    auto json = convert::renderJson(data);
    if (json.ok())
      ++count;
  }
  close(fd);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (count != kValues) {
    std::fprintf(stderr, "conversion: %d values\n", count);
    std::exit(1);
  }
  return s;
}

// The real loop and a hub with `clients` subscribers, each drained by a thread of its own.
struct HubRun {
  double seconds;
  int dropped; // clients that fell behind and were dropped by the hub
};

HubRun throughTheHub(const std::string& dir, const std::string& bytes, int clients) {
  auto* hub = new hub::Hub(); // its loop never ends; the process exits with it running
  std::thread([hub] { hub->run(); }).detach();
  std::vector<hub::ClientRef> subscribers;
  std::vector<std::thread> drainers;
  std::vector<std::atomic<int>> received(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    auto s = std::make_shared<hub::Subscriber>();
    subscribers.push_back(s);
    hub->registrations.put(s);
    // A client that keeps up: it polls its queue and gives way while it is empty, so the
    // hub's offers never have to wake it.
    drainers.emplace_back([s, &got = received[static_cast<size_t>(c)]] {
      std::vector<base::Message> batch;
      for (;;) {
        if (s->send.takeAvailable(batch, hub::kSendCapacity) > 0) {
          got += static_cast<int>(batch.size());
          batch.clear();
        } else if (s->send.closed()) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  Feed feed(dir, bytes);
  auto start = std::chrono::steady_clock::now();
  app::SensorLoop loop(hub->broadcast, feed.path);
  if (!loop.open().ok()) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  while (loop.pass()) {
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loop.close();
  // Wait until every client has everything (or was dropped: then it falls short).
  for (int spins = 0; spins < 2000; ++spins) {
    bool all = true;
    for (auto& r : received)
      all = all && r.load() >= kValues;
    if (all)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int dropped = 0;
  for (auto& r : received)
    dropped += r.load() != kValues;
  // Let the drainers go: a closed queue ends them (the hub would do this on a drop).
  for (auto& sub : subscribers)
    if (!sub->send.closed())
      sub->send.close();
  for (auto& d : drainers)
    d.join();
  return {s, dropped};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 11;
  int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  fromFile = argc > 3 && std::string(argv[3]) == "file";
  std::printf("source: %s\n", fromFile ? "a regular file" : "a FIFO fed by a thread");
  // The loop logs the end of each stream; keep the figures readable.
  base::setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  char tmpl[] = "/tmp/spine_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);

  ion::TextWriter text;
  ion::BinaryWriter binary;
  const std::pair<const char*, std::string> streams[] = {{"text", sensorStream(text)},
                                                        {"binary", sensorStream(binary)}};
  for (const auto& [name, bytes] : streams) {
    std::vector<double> alone, bare, withClients, bareRatio, clientsRatio;
    int runsWithDrops = 0;
    for (int r = 0; r < runs; ++r) {
      alone.push_back(conversionAlone(dir, bytes));
      bare.push_back(throughTheHub(dir, bytes, 0).seconds);
      HubRun served = throughTheHub(dir, bytes, clients);
      withClients.push_back(served.seconds);
      runsWithDrops += served.dropped > 0;
      // On a shared machine the speed of the same run varies by tens of percent from one
      // second to the next, so the cost is taken between runs made one right after another.
      bareRatio.push_back(bare.back() / alone.back());
      clientsRatio.push_back(withClients.back() / alone.back());
    }
    double a = median(alone), b = median(bare), c = median(withClients);
    // The loop's cost: how much longer the same stream takes than the conversion alone
    // (median of the ratios of neighbouring runs).
    std::printf("%-6s %6.2f MB | conversion alone %9.0f values/s | loop+hub, no client %9.0f "
                "values/s (time %+.1f%%) | loop+hub, %d clients %9.0f values/s (time %+.1f%%) "
                "[a client fell behind in %d of %d runs] | medians of %d\n",
                name, bytes.size() / 1e6, kValues / a, kValues / b,
                (median(bareRatio) - 1) * 100, clients, kValues / c,
                (median(clientsRatio) - 1) * 100, runsWithDrops, runs, runs);
    std::fflush(stdout);
  }
  rmdir(dir.c_str());
  std::_Exit(0);
}
