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

TEST(SensorLoop, TextValuesThenCleanEndOfStream) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  fifo.open(loop, "1 {b: 2, a: x} [3.50]\n");
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out), (std::vector<std::string>{
                              "1", R"({"a":{"Text":"x","LocalSID":-1,"Source":null},"b":2})",
                              "[3.5]"}));
  fifo.closeWriter();
  EXPECT_FALSE(loop.pass()) << "the reader is terminal after the end of the stream";
  EXPECT_EQ(log.text(), "Error decoding Ion data: ion: no input to decode\n");
}

TEST(SensorLoop, BinaryStream) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  // Version marker, the int 5, a local symbol table declaring "temp", the symbol $10.
  fifo.open(loop, std::string("\xE0\x01\x00\xEA\x21\x05"
                              "\xEA\x81\x83\xD7\x87\xB5\x84temp"
                              "\x71\x0A",
                              19));
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out),
            (std::vector<std::string>{"5", R"({"Text":"temp","LocalSID":10,"Source":null})"}));
  EXPECT_EQ(log.text(), "");
}

TEST(SensorLoop, UnsupportedBinaryVersionFailsTheFirstValue) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  fifo.open(loop, std::string("\xE0\x02\x00\xEA\x21\x05", 6));
  EXPECT_FALSE(loop.pass());
  EXPECT_EQ(log.text(), "Error decoding Ion data: ion: unsupported version 2.0 (offset 0)\n");
}

// A value that cannot be rendered is logged and skipped; the stream goes on.
TEST(SensorLoop, RenderFailureDoesNotDisturbTheStream) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  fifo.open(loop, "nan [1, -inf] 7\n");
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out), std::vector<std::string>{"7"});
  EXPECT_EQ(log.text(), "Error converting to JSON: json: unsupported value: NaN\n"
                        "Error converting to JSON: json: unsupported value: -Inf\n");
}

// After a syntax error the loop closes the device and opens it again with a fresh reader;
// what the writer sends from then on is read normally.
TEST(SensorLoop, SyntaxErrorThenReopenReadsOn) {
  LogCapture log;
  Fifo fifo;
  base::Queue<base::Message> out(16);
  app::SensorLoop loop(out, fifo.path);
  fifo.open(loop, "1  ]"); // four bytes: the reader waits for four to choose the encoding
  EXPECT_TRUE(loop.pass());
  EXPECT_FALSE(loop.pass());
  std::string line = log.text();
  EXPECT_EQ(line.rfind("Error decoding Ion data: ion: ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  loop.close();
  fifo.open(loop, "4 5\n");
  EXPECT_TRUE(loop.pass());
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(takeAll(out), (std::vector<std::string>{"1", "4", "5"}));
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
