// The descriptor reserve against a full descriptor table, in this process with its soft
// open-file limit lowered for the test: a connection waiting to be accepted must never take
// the slot a request's file needs.
#include "http/reserve.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "http/server.h"
#include "http_client.h"

namespace http {
namespace {

// Lowers the soft open-file limit so that `room` descriptors are left above the highest one
// open now (the free ones below it count too), and restores the limit when it goes.
class LowLimit {
public:
  explicit LowLimit(int room) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~LowLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_{};
};

TEST(DescriptorReserveTest, AConnectionWaitingToBeAcceptedNeverTakesTheSlotAFileNeeds) {
  base::Result<Listener> l = listen("0");
  ASSERT_TRUE(l.ok());
  int lfd = l->fd();
  ASSERT_EQ(::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK), 0);
  // A peer waits in the listening queue the whole time, as idle peers do in a flood.
  httptest::Client peer(l->port());
  ASSERT_GE(peer.fd(), 0);

  std::vector<int> fillers;
  {
    LowLimit limit(12);
    DescriptorReserve reserve(4);
    ASSERT_EQ(reserve.held(), 4u);
    // The rest of the table is taken, as accepted connections take it.
    for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;)
      fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(fillers.size(), 2u);

    // A full table refuses the connection, and a request's file is still opened: a reserved
    // descriptor makes room for it.
    EXPECT_EQ(reserve.accept(lfd, SOCK_CLOEXEC | SOCK_NONBLOCK), -1);
    EXPECT_EQ(errno, EMFILE);
    int file = reserve.open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0);
    fillers.push_back(file);
    EXPECT_EQ(reserve.held(), 3u);

    // A slot set free goes back to the reserve, not to the waiting connection.
    ::close(fillers.front());
    fillers.erase(fillers.begin());
    EXPECT_EQ(reserve.accept(lfd, SOCK_CLOEXEC | SOCK_NONBLOCK), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(reserve.held(), 4u);

    // Once the reserve is whole, a free slot takes the connection.
    ::close(fillers.front());
    fillers.erase(fillers.begin());
    int accepted = reserve.accept(lfd, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(accepted, 0);
    fillers.push_back(accepted);

    // With the reserve spent, an open in a full table fails as open(2) does.
    for (int i = 0; i < 4; ++i) {
      int more = reserve.open("/dev/null", O_RDONLY | O_CLOEXEC);
      EXPECT_GE(more, 0) << i;
      fillers.push_back(more);
    }
    EXPECT_EQ(reserve.held(), 0u);
    EXPECT_EQ(reserve.open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  for (int fd : fillers)
    if (fd >= 0)
      ::close(fd);
}

} // namespace
} // namespace http
