// Faults through the real binary: a sensor that sends malformed values, values cut short and
// bursts of noise, a FIFO writer that goes and comes back, a pseudo-terminal that vanishes; and
// WebSocket clients that stall or reset while the others must get every message in order.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "gateway.h"
#include "process.h"

namespace {

using namespace e2e;

const std::string kSensorSim = IONRELAY_BINARY_DIR "/bin/sensor-sim";

// The seq field of a message, or -1.
long seqOf(const std::string& message) {
  size_t at = message.find("\"seq\":");
  if (at == std::string::npos)
    return -1;
  return std::strtol(message.c_str() + at + 6, nullptr, 10);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// ------------------------------------------------------------------ malformed values, rates

struct RateCase {
  bool binary;
  int malformedPerSecond;
};

class MalformedValues : public ::testing::TestWithParam<RateCase> {};

// sensor-sim writes 200 values a second over a pseudo-terminal, a given number of them
// malformed. Before, each failure cost a second of values (text) or the rest of the stream
// (binary); now every good value from the client's first one to the last arrives, in order,
// and the log holds a few rate-limited lines instead of one per failure. When sensor-sim ends,
// its pseudo-terminal vanishes and the gateway ends with the fatal line, as it always has.
TEST_P(MalformedValues, EveryGoodValueArrivesInOrder) {
  const RateCase c = GetParam();
  constexpr int kRate = 200, kChecked = 650;
  const int every = kRate / c.malformedPerSecond;
  TempDir dir;
  std::vector<std::string> simArgs = {kSensorSim, "--rate", std::to_string(kRate),
                                      "--malformed-every", std::to_string(every)};
  if (c.binary)
    simArgs.push_back("--binary");
  Process sim(simArgs, {}, dir.path(), true);
  std::string pty = sim.firstStdoutLine();
  ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
  // Held still until a client listens, so that the values to check are not all gone before.
  sim.kill(SIGSTOP);
  // The gateway opens the pseudo-terminal through a link, as a board's /dev/serial/by-id link,
  // which goes when the device goes: a pseudo-terminal's own number may be taken by another
  // process's new one before the gateway tries to open it again.
  const std::string device = dir.file("sensor-tty");
  ASSERT_EQ(symlink(pty.c_str(), device.c_str()), 0);
  const auto gatewayStarted = std::chrono::steady_clock::now();
  Process gateway({kGatewayBinary}, {{"SENSOR_DEVICE_FILE", device}, {"PORT", "0"}}, dir.path());
  auto port = gateway.listeningPort();
  ASSERT_TRUE(port.has_value());
  int ws = openWebSocket(*port);
  ASSERT_GE(ws, 0);
  sim.kill(SIGCONT);

  const long lastGood = kChecked % every == 0 ? kChecked - 1 : kChecked;
  std::vector<long> seqs;
  std::string rest;
  while (seqs.empty() || seqs.back() < lastGood) {
    auto m = readMessage(ws, rest);
    ASSERT_TRUE(m.has_value()) << "after " << seqs.size() << " messages, last "
                               << (seqs.empty() ? 0 : seqs.back()) << "\n"
                               << gateway.stderrText();
    seqs.push_back(seqOf(*m));
  }
  close(ws);
  ASSERT_LT(seqs.front(), lastGood - 2 * every) << "the check must span at least two faults";
  std::vector<long> want;
  for (long s = seqs.front(); s <= lastGood; ++s)
    if (s % every != 0)
      want.push_back(s);
  EXPECT_EQ(seqs, want);

  // sensor-sim ends and its pseudo-terminal vanishes: a read fails, and the gateway, finding no
  // device to open again after its pause, ends with the fatal line, as it always has.
  unlink(device.c_str());
  sim.kill(SIGTERM);
  ASSERT_TRUE(sim.waitExit().has_value());
  auto st = gateway.waitExit();
  const auto lived = std::chrono::steady_clock::now() - gatewayStarted;
  ASSERT_TRUE(st.has_value()) << gateway.stderrText() << "main thread waits in "
                              << readText("/proc/" + std::to_string(gateway.pid()) + "/wchan");
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  const std::string& err = gateway.stderrText();
  EXPECT_NE(err.find("Failed to open PTY device: open " + device + ": no such file or directory\n"),
            std::string::npos)
      << err;
  size_t failures = countOf(err, "Error decoding Ion data: ion: ");
  EXPECT_GE(failures, 2u) << err;
  // One line a second at most, whatever the rate of faults, plus the failed read at the end,
  // which is not held back. The bound follows the gateway's life as this test saw it, since on
  // a slow machine sensor-sim runs on (and writes more faults) while the messages catch up.
  const auto wholeSeconds =
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(lived).count());
  EXPECT_LE(failures, wholeSeconds + 2) << err;
  EXPECT_GE(countOf(err, "Resynchronised the Ion stream at offset "), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(TextAndBinary, MalformedValues,
                         ::testing::Values(RateCase{false, 1}, RateCase{false, 5},
                                           RateCase{false, 20}, RateCase{false, 100},
                                           RateCase{true, 1}, RateCase{true, 5}, RateCase{true, 20},
                                           RateCase{true, 100}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::string(info.param.binary ? "Binary" : "Text") +
                                  std::to_string(info.param.malformedPerSecond) + "PerSecond";
                         });

// ------------------------------------------------------------------ faults from a FIFO

// Sends marker values until the client sees one, so that it is registered with the hub before
// the values under test are sent; then reads past the markers still queued.
void registerClient(Gateway& g, int ws, std::string& rest, const std::string& marker,
                    const std::string& markerJson) {
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "the client was never registered";
    g.send(marker);
    if (readMessage(ws, rest, 300ms) == markerJson)
      break;
  }
}

// Reads messages until one with the seq `last`; returns every seq read.
std::vector<long> readUntilSeq(int ws, std::string& rest, long last) {
  std::vector<long> seqs;
  for (;;) {
    auto m = readMessage(ws, rest);
    if (!m)
      return seqs;
    long s = seqOf(*m);
    if (s < 0)
      continue; // a marker still queued
    seqs.push_back(s);
    if (s == last)
      return seqs;
  }
}

// Noise as a wrong line speed makes it: bytes that cannot start a text value, so the reader
// fails at once, and no line feed, quote or slash, since those would end the noise's line or
// open a string or comment that hides the good lines after it.
std::string textNoise(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    auto b = static_cast<unsigned char>(rng());
    if (b >= 0x80)
      s.push_back(static_cast<char>(b));
  }
  return s;
}

TEST(SensorFaults, TextValuesCutShortAndNoiseLoseOnlyTheirOwnLines) {
  Gateway g;
  ASSERT_GT(g.port(), 0);
  int ws = openWebSocket(g.port());
  ASSERT_GE(ws, 0);
  std::string rest;
  registerClient(g, ws, rest, "0\n", "0\n");
  std::mt19937 rng(7);
  std::string stream;
  std::vector<long> want;
  for (long seq = 1; seq <= 60; ++seq) {
    std::string value = "{seq:" + std::to_string(seq) + ",temp:21.5,status:ok}\n";
    switch (seq % 6) {
    case 1: // cut short by a brown-out: the rest of the line never came
      stream += value.substr(0, 12) + "\n";
      break;
    case 3: // a burst of noise on its own, then the value
      stream += textNoise(rng, 40) + "\n" + value;
      want.push_back(seq);
      break;
    case 5: // noise in the middle of the value's line
      stream += value.substr(0, 8) + textNoise(rng, 20) + value.substr(8);
      break;
    default:
      stream += value;
      want.push_back(seq);
    }
  }
  stream += "{seq:1000}\n";
  want.push_back(1000);
  g.send(stream);
  EXPECT_EQ(readUntilSeq(ws, rest, 1000), want);
  close(ws);
}

TEST(SensorFaults, BinaryNoiseAndValuesCutShortLoseOnlyUpToTheNextVersionMarker) {
  const std::string marker("\xE0\x01\x00\xEA", 4);
  auto intValue = [](long v) { return std::string{'\x21', static_cast<char>(v)}; };
  Gateway g;
  ASSERT_GT(g.port(), 0);
  int ws = openWebSocket(g.port());
  ASSERT_GE(ws, 0);
  std::string rest;
  g.send(marker);
  registerClient(g, ws, rest, std::string("\x20", 1), "0\n");
  // Values are the ints 1 to 120 (seq is the value itself); a version marker before every
  // fifth. A fault loses the values after it up to the next marker.
  std::mt19937 rng(11);
  std::string stream;
  std::vector<long> want;
  bool lost = false;
  for (long v = 1; v <= 120; ++v) {
    if (v % 5 == 0) {
      stream += marker;
      lost = false;
    }
    if (v % 17 == 0) { // a list cut short: its declared length runs into what follows
      stream += std::string("\xB9\x21\x01", 3);
      lost = true;
    } else if (v % 13 == 0) { // noise starting with a reserved type code
      stream += "\xFF";
      for (int i = 0; i < 30; ++i)
        stream.push_back(static_cast<char>(rng() % 0xE0)); // no E0: no false version marker
      lost = true;
    }
    stream += intValue(v);
    if (!lost)
      want.push_back(v);
  }
  stream += marker + "\x22\x03\xE8"; // 1000, the end
  want.push_back(1000);
  g.send(stream);
  std::vector<long> got;
  for (;;) {
    auto m = readMessage(ws, rest);
    ASSERT_TRUE(m.has_value()) << "after " << got.size() << " values";
    long v = std::strtol(m->c_str(), nullptr, 10);
    if (v == 0)
      continue; // a marker still queued
    got.push_back(v);
    if (v == 1000)
      break;
  }
  EXPECT_EQ(got, want);
  close(ws);
}

// A FIFO whose writer closes: the end of the stream is logged once, the device is opened again
// after the pause, and a new writer's values all arrive.
TEST(SensorFaults, FifoWriterClosesAndComesBack) {
  Gateway g;
  ASSERT_GT(g.port(), 0);
  int ws = openWebSocket(g.port());
  ASSERT_GE(ws, 0);
  std::string rest;
  registerClient(g, ws, rest, "0\n", "0\n");
  std::string first, second;
  std::vector<long> want;
  for (long seq = 1; seq <= 20; ++seq) {
    (seq <= 10 ? first : second) += "{seq:" + std::to_string(seq) + "}\n";
    want.push_back(seq);
  }
  g.send(first + "{seq:5"); // the last value is cut short by the close
  g.closeWriter();
  ASSERT_TRUE(g.process().waitForStderr("Error decoding Ion data: ion: unexpected end of input"));
  ASSERT_TRUE(g.waitDeviceReleased());
  g.send(second); // the open waits until the gateway opens the FIFO again
  EXPECT_EQ(readUntilSeq(ws, rest, 20), want);
  close(ws);
  const std::string& err = g.process().stderrText();
  EXPECT_EQ(countOf(err, "Error decoding Ion data: "), 1u) << err;
}

// ------------------------------------------------------------------ client faults

// A socket closed with a reset instead of a FIN.
void resetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Every thread the gateway needs is there once it says it is starting: the first WebSocket
// client (whose registration goes through a thread of its own) starts none.
TEST(ClientFaults, TheFirstClientStartsNoThread) {
  Gateway g;
  g.send("0\n"); // the gateway has the FIFO open once this returns
  ASSERT_GT(g.port(), 0);
  const pid_t pid = g.process().pid();
  ASSERT_TRUE(g.process().waitForStderr("Server starting on"));
  const int threads0 = threadCount(pid);
  int ws = openWebSocket(g.port());
  ASSERT_GE(ws, 0);
  std::string rest;
  ASSERT_NO_FATAL_FAILURE(registerClient(g, ws, rest, "0\n", "0\n"));
  EXPECT_EQ(threadCount(pid), threads0);
  close(ws);
}

// 20 clients that read, 5 that never read and 5 that reset mid-stream, at 200 values a
// second: the readers get every message in order, the stalled ones are dropped (they get a
// close after what was queued for them), and once every client has gone the gateway's threads
// and descriptors are back to what they were before the clients came.
TEST(ClientFaults, StalledAndResetClientsDoNotDisturbTheOthers) {
  constexpr int kNormal = 20, kStalled = 5, kResetting = 5;
  constexpr long kValues = 1000;
  Gateway g;
  g.send("0\n"); // the gateway has the FIFO open once this returns
  ASSERT_GT(g.port(), 0);
  const pid_t pid = g.process().pid();
  ASSERT_TRUE(g.process().waitForStderr("Server starting on"));
  // The server logs its start and listens before it sets its reserved descriptors aside; it
  // accepts only once they are all held. So the baseline is taken once a request on a first
  // connection has its answer. That connection stays open and idle (the server keeps an idle
  // connection) until the end, so that it counts the same in both readings.
  int probe = connectTo(g.port());
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(sendAll(probe, "GET /no-such-file HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string probeRest;
  ASSERT_NE(readHeader(probe, probeRest), "");
  const int threads0 = threadCount(pid), fds0 = settledFdCount(pid);

  std::vector<int> normal, stalled, resetting;
  for (int i = 0; i < kNormal; ++i)
    normal.push_back(openWebSocket(g.port()));
  for (int i = 0; i < kStalled; ++i)
    stalled.push_back(openWebSocket(g.port(), 4096));
  for (int i = 0; i < kResetting; ++i)
    resetting.push_back(openWebSocket(g.port()));
  for (int fd : normal)
    ASSERT_GE(fd, 0);
  for (int fd : stalled)
    ASSERT_GE(fd, 0);
  for (int fd : resetting)
    ASSERT_GE(fd, 0);

  // Values carry 10 KiB each: a stalled client's socket buffers (the server's send buffer
  // grows to 4 MiB) and then its queue of 256 messages fill within the first 700 values.
  const std::string pad(10240, 'x');
  std::atomic<bool> feeding{true};
  std::atomic<bool> feedFailed{false};
  // Stops and joins the feeder on every way out of the test.
  struct Join {
    std::atomic<bool>& feeding;
    std::thread& t;
    ~Join() {
      feeding = false;
      if (t.joinable())
        t.join();
    }
  };
  std::thread feeder;
  Join join{feeding, feeder};
  feeder = std::thread([&] {
    auto next = std::chrono::steady_clock::now();
    for (long seq = 1; seq <= kValues; ++seq) {
      if (!g.sendBytes("{seq:" + std::to_string(seq) + ",pad:\"" + pad + "\"}\n"))
        feedFailed = true;
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
    // Keep the stream going: a writer notices a client that left only on its next write.
    while (feeding) {
      if (!g.sendBytes("0\n"))
        feedFailed = true;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<std::vector<long>> got(kNormal);
  std::vector<std::thread> readers;
  for (int i = 0; i < kNormal; ++i)
    readers.emplace_back([&, i] {
      std::string rest;
      for (;;) {
        auto m = readMessage(normal[static_cast<size_t>(i)], rest);
        if (!m)
          return;
        long s = seqOf(*m);
        if (s < 0)
          continue;
        got[static_cast<size_t>(i)].push_back(s);
        if (s == kValues)
          return;
      }
    });
  for (int fd : resetting) {
    std::string rest;
    for (int n = 0; n < 50; ++n)
      EXPECT_TRUE(readMessage(fd, rest).has_value());
    resetClose(fd);
  }
  for (auto& r : readers)
    r.join();
  for (int i = 0; i < kNormal; ++i) {
    const auto& s = got[static_cast<size_t>(i)];
    ASSERT_FALSE(s.empty()) << "client " << i;
    EXPECT_EQ(s.back(), kValues) << "client " << i;
    EXPECT_EQ(s.size(), static_cast<size_t>(kValues - s.front() + 1))
        << "client " << i << ": a gap or a repeat after its first message " << s.front();
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "client " << i;
    EXPECT_LT(s.front(), 100) << "client " << i << " registered late";
  }
  for (int fd : normal)
    close(fd);

  // A stalled client was dropped: it gets what was queued for it, in order, then the close.
  // Like the readers, it is registered a moment after its handshake, which may be after the
  // first values went out: what it gets is a gapless run from its first value on.
  for (int fd : stalled) {
    std::string rest;
    long first = 0, last = 0;
    std::string gap;
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (auto m = readMessage(fd, rest)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a stalled client was never dropped";
      long s = seqOf(*m);
      if (s < 0)
        continue;
      if (first == 0)
        first = s;
      else if (gap.empty() && s != last + 1)
        gap = std::to_string(s) + " after " + std::to_string(last);
      last = s;
    }
    EXPECT_EQ(gap, "") << "not in order without gaps";
    EXPECT_GT(first, 0) << "it got no value";
    EXPECT_LT(first, 100) << "registered late";
    EXPECT_LT(last, kValues) << "a client that never read was kept to the end";
    close(fd);
  }

  // Every client has gone: threads and descriptors come back to where they were.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int threads = threadCount(pid), fds = settledFdCount(pid);
  while ((threads != threads0 || fds != fds0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    threads = threadCount(pid);
    fds = settledFdCount(pid);
  }
  feeding = false;
  feeder.join();
  EXPECT_FALSE(feedFailed);
  EXPECT_EQ(threads, threads0);
  EXPECT_EQ(fds, fds0);
  close(probe);
}

} // namespace
