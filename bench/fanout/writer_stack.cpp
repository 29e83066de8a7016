// Measures how much stack one writer thread (Client::writePump) really touches, to size
// client::kWriterStackBytes: runs the writer on a thread whose stack is pre-filled with a
// pattern, drives small, fragmented and direct-write messages, a stalled write, the close frame
// and the linger after it, then prints the deepest byte that changed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client/client.h"

namespace {

constexpr size_t kProbeStack = 1 << 20;
constexpr unsigned char kPattern = 0xA5;

void* runWriter(void* arg) {
  static_cast<client::Client*>(arg)->writePump();
  return nullptr;
}

} // namespace

int main() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 1;
  hub::Hub hub;
  auto c = std::make_shared<client::Client>(&hub, websocket::Conn(sv[0]));
  for (size_t n : {7, 1023, 2076, 2077, 70000, 1 << 20})
    c->send.offer(base::newMessage(std::string(n, 'x')));
  c->send.close();

  void* stack = nullptr;
  if (::posix_memalign(&stack, 4096, kProbeStack) != 0)
    return 1;
  std::memset(stack, kPattern, kProbeStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kProbeStack);
  pthread_t tid;
  if (pthread_create(&tid, &attr, runWriter, c.get()) != 0)
    return 1;
  // Read slowly at first so that writes must wait in poll, then everything until the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char buf[65536];
  size_t total = 0;
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;)
    total += static_cast<size_t>(n);
  ::close(sv[1]);
  pthread_join(tid, nullptr);
  const unsigned char* p = static_cast<const unsigned char*>(stack);
  size_t untouched = 0;
  while (untouched < kProbeStack && p[untouched] == kPattern)
    ++untouched;
  std::printf("writer stack used: %zu bytes (of %zu reserved per writer); %zu bytes received\n",
              kProbeStack - untouched, client::kWriterStackBytes, total);
  std::free(stack);
  return 0;
}
