// The sensor loop against real devices: FIFOs and pseudo-terminals.
#include "main/sensor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 10s;

// Captures log lines for one test.
class LogCapture {
public:
  LogCapture() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    base::setLogFd(fds_[1]);
  }
  ~LogCapture() {
    base::setLogFd(2);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0)
      text_.append(buf, static_cast<size_t>(n));
    return text_;
  }

private:
  int fds_[2];
  std::string text_;
};

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/ionrelay-sensor-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A FIFO device with its writer. A keeper holds a reading end open for the FIFO's whole life,
// so the writer never meets a FIFO without readers (which would fail its writes) while the
// loop closes and reopens its own end; the keeper never reads, so the loop gets every byte.
struct Fifo {
  TempDir dir;
  std::string path = dir.file("sensor");
  int keeper = -1;
  int writer = -1;
  Fifo() {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    keeper = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(keeper, 0);
  }
  ~Fifo() {
    if (writer >= 0)
      close(writer);
    close(keeper);
  }
  // Sends first, then opens the loop, whose reader waits for the first four bytes.
  void open(app::SensorLoop& loop, std::string_view first) {
    if (writer < 0)
      writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    writeAll(writer, first);
    ASSERT_TRUE(loop.open().ok());
  }
  void closeWriter() {
    close(writer);
    writer = -1;
  }
};

std::vector<std::string> takeAll(base::Queue<base::Message>& q) {
  std::vector<std::string> out;
  while (auto m = q.tryTake())
    out.push_back(**m);
  return out;
}

// Each top-level value, text or binary, becomes one message, one per pass; a value that cannot
// be rendered is logged and skipped while the stream goes on. Where endLog is set, the writer
// then closes and the reader is terminal after the end of the stream.
TEST(SensorLoop, ValuesBecomeMessagesOnePerPass) {
  struct Case {
    const char* name;
    std::string input;
    int passes; // passes that must each return true
    std::vector<std::string> messages;
    std::string log;    // the whole log after the passes
    const char* endLog; // the whole log after the writer closes, or nullptr
  } cases[] = {
      {"text values then a clean end of stream",
       "1 {b: 2, a: x} [3.50]\n",
       3,
       {"1", R"({"a":{"Text":"x","LocalSID":-1,"Source":null},"b":2})", "[3.5]"},
       "",
       "Error decoding Ion data: ion: no input to decode\n"},
      // Version marker, the int 5, a local symbol table declaring "temp", the symbol $10.
      {"binary stream",
       std::string("\xE0\x01\x00\xEA\x21\x05"
                   "\xEA\x81\x83\xD7\x87\xB5\x84temp"
                   "\x71\x0A",
                   19),
       2,
       {"5", R"({"Text":"temp","LocalSID":10,"Source":null})"},
       "",
       nullptr},
      {"a render failure does not disturb the stream",
       "nan [1, -inf] 7\n",
       3,
       {"7"},
       "Error converting to JSON: json: unsupported value: NaN\n"
       "Error converting to JSON: json: unsupported value: -Inf\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Fifo fifo;
    base::Queue<base::Message> out(16);
    app::SensorLoop loop(out, fifo.path);
    fifo.open(loop, c.input);
    for (int i = 0; i < c.passes; ++i)
      EXPECT_TRUE(loop.pass()) << "pass " << i;
    EXPECT_EQ(takeAll(out), c.messages);
    EXPECT_EQ(log.text(), c.log);
    if (c.endLog) {
      fifo.closeWriter();
      EXPECT_FALSE(loop.pass()) << "the reader is terminal after the end of the stream";
      EXPECT_EQ(log.text(), c.endLog);
    }
  }
}

// A binary stream of an unsupported version fails its first value; the loop then waits on
// the open device for a version marker it can read and goes on from there.
TEST(SensorLoop, UnsupportedBinaryVersionFailsUntilAVersionMarkerOfOneZero) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  fifo.open(loop, std::string("\xE0\x02\x00\xEA\x21\x05", 6));
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(log.text(), "Error decoding Ion data: ion: unsupported version 2.0 (offset 0)\n");
  writeAll(fifo.writer, std::string("\xE0\x01\x00\xEA\x21\x07", 6));
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out), std::vector<std::string>{"7"});
  EXPECT_EQ(log.text(), "Error decoding Ion data: ion: unsupported version 2.0 (offset 0)\n"
                        "Resynchronised the Ion stream at offset 6 after skipping 6 bytes\n");
}

// Before, a syntax error made the loop close the device, pause a second and start again with
// a fresh reader, losing every byte it had buffered: a whole second of values, and in binary
// the rest of the stream, since a fresh reader took mid-stream bytes for text. Now the device
// stays open, the stream resumes at the next line or version marker, and every value after
// that point arrives, in the same pass order, with one failure line and one resume line.
TEST(SensorLoop, DecodeFailureResynchronisesInPlaceWithoutLosingLaterValues) {
  struct Case {
    const char* name;
    std::string first; // written before the open
    std::string rest;  // written once the first value has arrived
    std::vector<std::string> messages;
    std::string log;
  } cases[] = {
      {"text, a list cut short by the struct's brace",
       "{seq:1}\n",
       "{seq:2,v:[1,2}\n{seq:3}\n{seq:4}\n",
       {"{\"seq\":1}", "{\"seq\":3}", "{\"seq\":4}"},
       "Error decoding Ion data: ion: unexpected rune '}' (offset 21)\n"
       "Resynchronised the Ion stream at offset 23 after skipping 15 bytes\n"},
      {"text, a value cut short by the next line",
       "{seq:1}\n",
       "{seq:2,te\n{seq:3}\n",
       {"{\"seq\":1}", "{\"seq\":3}"},
       "Error decoding Ion data: ion: unexpected rune '{' (offset 18)\n"
       "Resynchronised the Ion stream at offset 18 after skipping 10 bytes\n"},
      {"binary, a reserved type code, then a version marker",
       std::string("\xE0\x01\x00\xEA\x21\x01", 6),
       std::string("\xB3\x21\x01\xF0\xE0\x01\x00\xEA\x21\x03\x21\x04", 12),
       {"1", "3", "4"},
       "Error decoding Ion data: ion: invalid tag byte 0xF0 (offset 9)\n"
       "Resynchronised the Ion stream at offset 10 after skipping 4 bytes\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Fifo fifo;
    base::Queue<base::Message> out(16);
    app::SensorLoop loop(out, fifo.path);
    fifo.open(loop, c.first);
    EXPECT_TRUE(loop.pass()) << c.name;
    writeAll(fifo.writer, c.rest);
    // A value, a failure, a resume step, then the values after it.
    for (size_t i = 1; i < c.messages.size() + 2; ++i)
      EXPECT_TRUE(loop.pass()) << c.name;
    EXPECT_EQ(takeAll(out), c.messages) << c.name;
    EXPECT_EQ(log.text(), c.log) << c.name;
    // The device stayed open: what the writer sends now is read by the same open.
    writeAll(fifo.writer, c.first);
    EXPECT_TRUE(loop.pass()) << c.name;
    EXPECT_EQ(takeAll(out).size(), 1u) << c.name;
  }
}

// The limiter over explicit times: the first failure and then one a second are logged; the
// count of those held back is given once the second is over.
TEST(FailureLimiter, OneLineASecondAndTheCountOfTheRest) {
  using namespace std::chrono;
  app::FailureLimiter limiter(1s);
  const app::FailureLimiter::Clock::time_point t0{};
  EXPECT_EQ(limiter.takeSuppressed(t0), 0u);
  EXPECT_TRUE(limiter.admit(t0));
  EXPECT_FALSE(limiter.admit(t0 + 10ms));
  EXPECT_FALSE(limiter.admit(t0 + 999ms));
  EXPECT_EQ(limiter.takeSuppressed(t0 + 999ms), 0u) << "not before the second is over";
  EXPECT_TRUE(limiter.holding());
  EXPECT_EQ(limiter.takeSuppressed(t0 + 1s), 2u);
  EXPECT_EQ(limiter.takeSuppressed(t0 + 2s), 0u) << "counted once";
  EXPECT_TRUE(limiter.admit(t0 + 1s));
  EXPECT_FALSE(limiter.admit(t0 + 1500ms));
  EXPECT_TRUE(limiter.admit(t0 + 5s));
  EXPECT_EQ(limiter.takeSuppressed(t0 + 5s), 0u) << "the held one is counted at the next take";
  EXPECT_EQ(limiter.takeSuppressed(t0 + 6s), 1u);
  EXPECT_EQ(app::suppressedLine(1), "1 more Ion decoding failure was not logged (at most one a "
                                    "second is)");
  EXPECT_EQ(app::suppressedLine(57), "57 more Ion decoding failures were not logged (at most one "
                                     "a second is)");
}

// A stream that fails again and again writes one failure line (and its resume line), not one
// per failure, and never spins: each failure costs the bytes up to the next line.
TEST(SensorLoop, RepeatedFailuresAreRateLimited) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  std::string noise;
  for (int i = 0; i < 50; ++i)
    noise += "]]\n";
  fifo.open(loop, noise + "5\n");
  auto start = std::chrono::steady_clock::now();
  int passes = 0;
  while (out.size() == 0 && passes < 1000) {
    ASSERT_TRUE(loop.pass());
    ++passes;
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(takeAll(out), std::vector<std::string>{"5"});
  EXPECT_EQ(passes, 101) << "one failure and one resume step per line, then the value";
  std::string text = log.text();
  // Normally two lines; a machine that stalls for seconds between passes may log a failure
  // and its count once more per second.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2 + 3 * seconds) << text;
  EXPECT_EQ(text.rfind("Error decoding Ion data: ion: unexpected rune ']' (offset 0)\n"
                       "Resynchronised the Ion stream at offset 3 after skipping 3 bytes\n",
                       0),
            0u)
      << text;
}

TEST(SensorLoop, OpenFailuresCarryTheSystemText) {
  base::Queue<base::Message> out(1);
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "open : no such file or directory"},
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    app::SensorLoop loop(out, c.path);
    auto st = loop.open();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.want);
  }
  // The device is never created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// A pseudo-terminal in raw mode carries binary Ion. When its other side closes while the loop
// waits in a read, the read fails with EIO (or, if the hang-up came first, reports the end);
// either way the loop logs it once and gives up this open.
TEST(SensorLoop, PseudoTerminalWhoseOtherSideCloses) {
  LogCapture log;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  {
    int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(s, 0);
    termios t;
    ASSERT_EQ(tcgetattr(s, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(s, TCSANOW, &t), 0);
    close(s);
  }
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, slave);
  writeAll(master, std::string("\xE0\x01\x00\xEA\x21\x0A\x11", 7)); // 10, true
  ASSERT_TRUE(loop.open().ok());
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out), (std::vector<std::string>{"10", "true"}));
  auto blocked = std::async(std::launch::async, [&] { return loop.pass(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "waits for the device";
  close(master);
  ASSERT_EQ(blocked.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  std::string line = log.text();
  EXPECT_TRUE(line == "Error decoding Ion data: ion: i/o error: read " + slave +
                          ": input/output error\n" ||
              line == "Error decoding Ion data: ion: no input to decode\n")
      << line;
}

} // namespace
