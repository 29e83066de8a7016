// The gateway binary end to end: command line, start-up failures, and values relayed from a
// FIFO or a pseudo-terminal to WebSocket clients and the front end served over HTTP.
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway.h"
#include "process.h"

namespace {

using namespace e2e;

const std::string kBinary = IONRELAY_BINARY_DIR "/bin/ionrelay";

struct Run {
  int status;
  std::string err;
};

// Runs the binary to its end with args and no device; fails the test on a hang.
Run runToEnd(const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
  TempDir dir;
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, env, dir.path());
  auto st = p.waitExit();
  EXPECT_TRUE(st.has_value()) << "the process did not end";
  return {st ? *st : -1, p.stderrText()};
}

TEST(Gateway, CommandLine) {
  const std::string usage = "Usage of " + kBinary + ":\n";
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help=1"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = runToEnd(c.args, {{"SENSOR_DEVICE_FILE", "/nonexistent"}, {"PORT", "0"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(r.status), c.exitStatus) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0] << ": nothing starts before the command line is checked";
  }
}

TEST(Gateway, DeviceThatCannotBeOpenedIsFatal) {
  struct Case {
    std::optional<std::string> device;
    std::string line;
  } cases[] = {
      {"/nonexistent/tty", "Failed to open PTY device: open /nonexistent/tty: no such file or "
                           "directory\n"},
      {"", "Failed to open PTY device: open : no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = runToEnd({}, {{"SENSOR_DEVICE_FILE", c.device}, {"PORT", "0"}});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

TEST(Gateway, RelaysEveryValueToEveryWebSocketClient) {
  Gateway g;
  ASSERT_TRUE(g.process().waitForStderr("Server starting on 0\n"));
  int port = g.port();
  ASSERT_GT(port, 0);
  int a = openWebSocket(port), b = openWebSocket(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // A client is registered a moment after its 101, and a value sent meanwhile may reach the
  // hub first: each client in turn is sent marker values (0) until it sees one. a seeing one
  // says nothing of b, whose registration may still be on its way.
  std::string ra, rb;
  for (auto [fd, rest] : {std::pair<int, std::string*>{a, &ra}, {b, &rb}}) {
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 100) << "a client was never registered";
      g.send("0\n");
      if (readMessage(fd, *rest, 300ms) == "0\n")
        break;
    }
  }
  g.send("{temp: 21.50, ok: true} [1, 2.5e0] nan \"done\"\n");
  for (int fd : {a, b}) {
    std::string& rest = fd == a ? ra : rb;
    // Markers sent while b was still registering may still be queued.
    std::optional<std::string> m;
    do
      m = readMessage(fd, rest);
    while (m && *m == "0\n");
    EXPECT_EQ(m, std::optional<std::string>("{\"ok\":true,\"temp\":21.5}\n"));
    EXPECT_EQ(readMessage(fd, rest), std::optional<std::string>("[1,2.5]\n"));
    EXPECT_EQ(readMessage(fd, rest), std::optional<std::string>("\"done\"\n"));
    close(fd);
  }
  EXPECT_TRUE(g.process().waitForStderr("Error converting to JSON: json: unsupported value: NaN\n"));
}

TEST(Gateway, ServesTheFrontEndFromPublic) {
  Gateway g;
  int port = g.port();
  ASSERT_GT(port, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string rest;
  std::string header = readHeader(fd, rest);
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  std::string body;
  ASSERT_TRUE(readExact(fd, rest, 39, body));
  EXPECT_EQ(body, "<!DOCTYPE html><title>ionrelay</title>\n");
  close(fd);
}

TEST(Gateway, PortInUseIsFatalWhileTheSensorLoopWaits) {
  Gateway first;
  int port = first.port();
  ASSERT_GT(port, 0);
  Gateway second(std::to_string(port));
  auto st = second.process().waitExit();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_NE(second.process().stderrText().find("HTTP server error: listen tcp :" +
                                               std::to_string(port) +
                                               ": bind: address already in use\n"),
            std::string::npos)
      << second.process().stderrText();
}

// After the stream ends the loop logs once, then waits for the device again (a FIFO's open
// waits for a new writer) instead of repeating the same line.
TEST(Gateway, EndOfStreamIsLoggedOnceAndTheDeviceIsPickedUpAgain) {
  Gateway g;
  ASSERT_GT(g.port(), 0);
  g.send("1\n");
  g.closeWriter();
  ASSERT_TRUE(g.process().waitForStderr("Error decoding Ion data: ion: no input to decode\n"));
  // A spinning loop would write thousands of lines in this time.
  EXPECT_FALSE(g.process().waitForStderr("no input to decode\nError", 2500ms));
  // The line comes before the close: a writer that opened the FIFO in between would lose its
  // bytes.
  ASSERT_TRUE(g.waitDeviceReleased());
  int ws = openWebSocket(g.port());
  ASSERT_GE(ws, 0);
  std::string rest;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100);
    g.send("2 ");
    auto m = readMessage(ws, rest, 300ms);
    if (m == "2\n")
      break;
  }
  close(ws);
  const std::string& err = g.process().stderrText();
  size_t count = 0;
  for (size_t at = err.find("Error decoding"); at != std::string::npos;
       at = err.find("Error decoding", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << err;
}

} // namespace
