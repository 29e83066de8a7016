// The real gateway under a low open-file limit (set with the shell's ulimit in the child):
// the soft limit is raised to the hard one at start-up, and when idle keep-alive connections
// fill the descriptor table, the oldest of them make room so that a new user is still served.
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../e2e/process.h"
#include "static/content_type.h"

namespace {

using e2e::Process;
using e2e::TempDir;

const std::string kBinary = IONRELAY_BINARY_DIR "/bin/ionrelay";

// The gateway started through /bin/sh with ulimitArgs before it, in a directory with a FIFO
// for its device (its open waits for a writer that never comes, which is all these tests
// need) and public/index.html.
class LimitedGateway {
public:
  explicit LimitedGateway(const std::string& ulimitArgs) {
    std::string fifo = dir_.file("sensor");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(dir_.file("public").c_str(), 0755);
    std::ofstream(dir_.file("public/index.html")) << "<!DOCTYPE html><title>ionrelay</title>\n";
    std::ofstream(dir_.file("public/data.csv")) << "time,value\n1,2\n";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "ulimit " + ulimitArgs + " && exec " + kBinary},
        std::map<std::string, std::optional<std::string>>{{"SENSOR_DEVICE_FILE", fifo},
                                                          {"PORT", "0"}},
        dir_.path());
  }
  Process& process() { return *process_; }

private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// The soft and hard "Max open files" of a process, from /proc.
std::pair<long, long> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      long soft = 0, hard = 0;
      std::sscanf(line.c_str() + 14, "%ld %ld", &soft, &hard);
      return {soft, hard};
    }
  }
  return {-1, -1};
}

TEST(FdLimitTest, StartUpRaisesTheSoftOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 200)
    GTEST_SKIP() << "the hard limit is too low to lower the soft one below it";
  LimitedGateway g("-S -n 200");
  ASSERT_TRUE(g.process().listeningPort()); // start-up is over
  auto [soft, hard] = openFileLimits(g.process().pid());
  EXPECT_EQ(soft, hard);
  EXPECT_GT(soft, 200);
}

// Starts a gateway with a table of 64 descriptors and fills it with idle keep-alive peers:
// more than the table has room for (the kernel completes their connections in the listening
// queue whether or not the gateway can accept them). Returns once the gateway has found its
// table full.
class FullDescriptorTable : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = g_.process().listeningPort();
    ASSERT_TRUE(port_);
    for (int i = 0; i < 100; ++i) {
      int fd = e2e::connectTo(*port_);
      ASSERT_GE(fd, 0);
      idle_.push_back(fd);
    }
    ASSERT_TRUE(g_.process().waitForStderr("too many open files; retrying in "));
  }
  void TearDown() override {
    for (int fd : idle_)
      close(fd);
  }

  LimitedGateway g_{"-n 64"};
  std::optional<int> port_;
  std::vector<int> idle_;
};

TEST_F(FullDescriptorTable, ClosesTheOldestIdleConnectionsForANewUser) {
  int user = e2e::connectTo(*port_);
  ASSERT_GE(user, 0);
  ASSERT_TRUE(e2e::sendAll(user, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string rest;
  std::string head = e2e::readHeader(user, rest);
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << head;
  close(user);

  // The peer that has waited longest was among those that made room.
  pollfd p{idle_.front(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1);
  char byte;
  EXPECT_EQ(read(idle_.front(), &byte, 1), 0);
}

// The host's content types used to be read at the first file answered: when that happened in
// a full table, the files did not open and the built-in types alone served for good.
TEST_F(FullDescriptorTable, TheFirstFileAnsweredStillHasTheHostsContentTypes) {
  std::string want(staticfiles::typeByExtension(".csv"));
  if (want.empty())
    GTEST_SKIP() << "this host's MIME database has no type for .csv";
  int user = e2e::connectTo(*port_);
  ASSERT_GE(user, 0);
  ASSERT_TRUE(e2e::sendAll(user, "GET /data.csv HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string rest;
  std::string head = e2e::readHeader(user, rest);
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << head;
  EXPECT_NE(head.find("\r\nContent-Type: " + want + "\r\n"), std::string::npos) << head;
  close(user);
}

} // namespace
