// Runs the real sensor-sim binary and reads what it writes with the gateway's own Ion reader:
// to a file (every option's effect, in both encodings) and to its own pty (the line stays up
// while a reader closes and reopens it; a termination signal ends it cleanly).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "ion/input.h"
#include "ion/reader.h"

extern char** environ;

namespace {

const std::string kSim = IONRELAY_BINARY_DIR "/bin/sensor-sim";

pid_t spawn(std::vector<std::string> args, int stdoutFd = -1) {
  args.insert(args.begin(), kSim);
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kSim.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the process has not ended within the bound.
int waitExit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string tempPath(const char* name) {
  return testing::TempDir() + "/sensor_sim_" + std::to_string(getpid()) + "_" + name;
}

// Reads a descriptor, but gives up with a failure after a bound instead of waiting for ever.
class TimedInput final : public ion::Input {
public:
  explicit TimedInput(int fd) : fd_(fd) {}
  base::Result<size_t> read(uint8_t* buf, size_t n) override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      return base::Error{"timed out"};
    }
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      return base::Error{base::sysErrorText("read", "pty", errno)};
    }
    return static_cast<size_t>(r);
  }

private:
  int fd_;
};

struct Reading {
  int64_t seq = -1;
  bool nanHumidity = false;
  size_t payload = 0;
  std::vector<std::string> fields;
};

// Reads the next top-level value as a sensor reading; false at the end or on a failure.
bool nextReading(ion::Reader& r, Reading& out) {
  out = Reading{};
  if (!r.next() || r.type() != ion::Type::kStruct || !r.stepIn()) {
    return false;
  }
  while (r.next()) {
    std::string name = r.fieldName().text.value_or("?");
    out.fields.push_back(name);
    if (name == "seq") {
      ion::Int v;
      if (!r.readInt(v)) {
        return false;
      }
      out.seq = static_cast<int64_t>(v.magnitude);
    } else if (name == "humidity") {
      double d;
      if (!r.readFloat(d)) {
        return false;
      }
      out.nanHumidity = d != d;
    } else if (name == "payload") {
      std::string s;
      if (!r.readBytes(s)) {
        return false;
      }
      out.payload = s.size();
    }
  }
  return r.stepOut();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SensorSim, WritesEveryOptionsValuesToAFileInBothEncodings) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    std::string path = tempPath(binary ? "out.10n" : "out.ion");
    std::vector<std::string> args = {"--out",  path,  "--count",           "7",
                                     "--rate", "0",   "--nan-every",       "2",
                                     "--size", "300", "--malformed-every", "4"};
    if (binary) {
      args.push_back("--binary");
    }
    pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitExit(pid), 0);
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.substr(0, 4) == std::string("\xE0\x01\x00\xEA", 4), binary);

    // Values 1 to 3 read whole; value 4 is malformed and fails the reader on its own bytes.
    ion::MemoryInput input(bytes);
    auto reader = ion::newReader(input);
    Reading v;
    for (int64_t seq = 1; seq <= 3; ++seq) {
      ASSERT_TRUE(nextReading(*reader, v)) << (reader->failure() ? reader->failure()->text : "");
      EXPECT_EQ(v.seq, seq);
      EXPECT_EQ(v.nanHumidity, seq % 2 == 0);
      EXPECT_EQ(v.payload, 300u);
      EXPECT_EQ(v.fields, (std::vector<std::string>{"time", "seq", "temperature", "humidity",
                                                    "vibration", "status", "device", "payload"}));
    }
    EXPECT_FALSE(nextReading(*reader, v));
    if (reader->failure() == nullptr) {
      // Binary's bad byte sits inside a list, found once the list is read.
      ASSERT_EQ(reader->type(), ion::Type::kList);
      ASSERT_TRUE(reader->stepIn());
      while (reader->next()) {
      }
    }
    ASSERT_NE(reader->failure(), nullptr);

    // A reader that starts again right after the malformed value reads on: binary restarts
    // with a version marker and a fresh symbol table.
    std::string bad = binary ? std::string("\xB3\x21\x01\xF0", 4)
                             : std::string("{seq:4,status:fault,vibration:[0.12,0.08}\n");
    size_t at = bytes.find(bad);
    ASSERT_NE(at, std::string::npos);
    ion::MemoryInput rest(bytes.substr(at + bad.size()));
    auto again = ion::newReader(rest);
    for (int64_t seq = 5; seq <= 7; ++seq) {
      ASSERT_TRUE(nextReading(*again, v)) << (again->failure() ? again->failure()->text : "");
      EXPECT_EQ(v.seq, seq);
    }
    EXPECT_FALSE(again->next());
    EXPECT_EQ(again->failure(), nullptr);
    unlink(path.c_str());
  }
}

TEST(SensorSim, PtyStaysUpAcrossAReopenAndStopsOnSigterm) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::vector<std::string> args = {"--rate", "200"};
    if (binary) {
      args.push_back("--binary");
    }
    pid_t pid = spawn(args, out[1]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    // A failed check must not leave sensor-sim writing for ever (and holding the test's output).
    struct KillOnFailure {
      pid_t pid;
      ~KillOnFailure() {
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    } guard{pid};

    // The first line is the slave's path.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.size() < 256 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    close(out[0]);
    ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;

    int64_t lastSeq = 0;
    {
      int fd = open(line.c_str(), O_RDONLY | O_NOCTTY);
      ASSERT_GE(fd, 0);
      TimedInput input(fd);
      auto reader = ion::newReader(input);
      Reading v;
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(nextReading(*reader, v)) << (reader->failure() ? reader->failure()->text : "");
        EXPECT_GT(v.seq, lastSeq);
        lastSeq = v.seq;
      }
      close(fd);
    }
    if (!binary) {
      // Text needs no context from before, so a second reader reads on where the first left.
      // The first one's last read may have ended inside a value (the line is raw, and values
      // pile up until the test reads), so the second starts after the next line feed.
      int fd = open(line.c_str(), O_RDONLY | O_NOCTTY);
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      for (char c = 0; c != '\n';)
        ASSERT_TRUE(poll(&p, 1, 10000) > 0 && read(fd, &c, 1) == 1) << "no line feed came";
      TimedInput input(fd);
      auto reader = ion::newReader(input);
      Reading v;
      ASSERT_TRUE(nextReading(*reader, v)) << (reader->failure() ? reader->failure()->text : "");
      EXPECT_GT(v.seq, lastSeq);
      close(fd);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
    guard.pid = -1; // reaped
  }
}

TEST(SensorSim, RefusesBadOptions) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--rate", "-1"}, {"--count"}, {"--size", "1e3"}, {"--frobnicate"}, {"--out", ""}}) {
    pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 2) << args[0];
  }
}

} // namespace
