// The real ionrelay binary fed from a pseudo-terminal in raw mode: an independent client
// library (Python's websockets) receives the values, and a value longer than 2076 bytes of JSON
// reaches a raw client as exactly two frames.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/process.h"
#include "websocket/raw_peer.h"

namespace {

const std::string kBinary = IONRELAY_BINARY_DIR "/bin/ionrelay";

// The gateway with a raw-mode pty as its sensor device; write() feeds it.
class PtyGateway {
public:
  PtyGateway() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    std::string slavePath = ::ptsname(master_);
    // Held open so the raw settings stay and the line never hangs up.
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{kBinary},
                                              std::map<std::string, std::optional<std::string>>{
                                                  {"SENSOR_DEVICE_FILE", slavePath}, {"PORT", "0"}},
                                              dir_.path());
    port_ = process_->listeningPort().value_or(-1);
  }
  ~PtyGateway() {
    process_->kill(SIGKILL);
    process_->waitExit();
    ::close(master_);
    ::close(slave_);
  }
  int port() const { return port_; }
  void write(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

private:
  e2e::TempDir dir_;
  int master_ = -1, slave_ = -1;
  std::unique_ptr<e2e::Process> process_;
  int port_ = -1;
};

TEST(Binary, PythonWebsocketsClientReceivesPtyValues) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    FAIL() << "needs /usr/bin/python3 with websockets (scripts/install-deps.sh test installs it)";
  PtyGateway g;
  ASSERT_GT(g.port(), 0);
  std::string cmd = "/usr/bin/python3 " IONRELAY_SOURCE_DIR "/tests/client/interop_client.py "
                    "ws://127.0.0.1:" +
                    std::to_string(g.port()) + "/file";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  // Values flow until the client has had its three (its registration races with the first).
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; i < 5000 && !stop; ++i) {
      g.write("{seq:" + std::to_string(i) + "}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::string printed;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out))
    printed += buf;
  int status = ::pclose(out);
  stop = true;
  feeder.join();
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed.rfind("open\n{\"seq\":", 0), 0u) << printed;
}

TEST(Binary, LargeValueGoesOutAsTwoFrames) {
  PtyGateway g;
  ASSERT_GT(g.port(), 0);
  int fd = e2e::connectTo(g.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::sendAll(fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_EQ(wstest::readBytes(fd, 129).substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  // Marker values until this client is registered, then the large one: a string whose JSON
  // text ("..." with 3000 letters) is 3002 bytes, above the 2076-byte direct-write limit.
  const std::string letters(3000, 'q');
  std::optional<wstest::Frame> f;
  for (int attempt = 0; attempt < 200; ++attempt) {
    g.write("0\n");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1)
      break;
  }
  g.write("\"" + letters + "\"\n");
  do
    f = wstest::readFrame(fd);
  while (f && f->payload == "0\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 1);
  EXPECT_FALSE(f->fin);
  EXPECT_EQ(f->payload, "\"" + letters + "\"");
  std::optional<wstest::Frame> last = wstest::readFrame(fd);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, 0);
  EXPECT_TRUE(last->fin);
  EXPECT_EQ(last->payload, "\n");
  ::close(fd);
}

} // namespace
