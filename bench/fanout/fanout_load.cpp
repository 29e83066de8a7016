// Fan-out load tool: starts a WebSocket broadcast server (the ionrelay gateway, or the npm ws
// comparison server) fed from a pseudo-terminal that this tool writes Ion text values into, opens
// N WebSocket clients to it on one epoll loop, sends R values per second carrying their send time,
// and prints deliveries per second, loss, latency from write to receipt, the server's CPU share
// and resident memory per client, and this tool's own CPU share.
//
// Usage: fanout_load --gateway PATH [--baseline PATH] [--ws-server PATH/ws-server.js]
//                    [--node PATH] [--seconds S] [--configs N:R,N:R,...] [--ramp N:R1,R2,...]
// --baseline runs a second gateway binary (an earlier build) beside the first in the same run.
// "idle KiB" is the server's resident memory per client with every client connected and no
// value sent yet; "load KiB" the same after one second at the rate.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fanout_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---------------------------------------------------------------- the server under load

struct Server {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  int master = -1; // the pty side this tool writes values into
  int slave = -1;  // held open so that the raw settings stay and the line never hangs up
};

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int connectTo(int port, bool blocking) {
  int s = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (s < 0)
    die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

Server startServer(const std::string& name, const std::vector<std::string>& argv) {
  Server s;
  s.name = name;
  s.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (s.master < 0 || ::grantpt(s.master) != 0 || ::unlockpt(s.master) != 0)
    die("posix_openpt");
  std::string slavePath = ::ptsname(s.master);
  s.slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  if (s.slave < 0)
    die("open " + slavePath);
  termios t;
  ::tcgetattr(s.slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s.slave, TCSANOW, &t);
  s.port = freePort();
  s.pid = ::fork();
  if (s.pid < 0)
    die("fork");
  if (s.pid == 0) {
    ::setenv("SENSOR_DEVICE_FILE", slavePath.c_str(), 1);
    ::setenv("PORT", std::to_string(s.port).c_str(), 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    int c = connectTo(s.port, true);
    if (c >= 0) {
      ::close(c);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "fanout_load: %s did not start listening\n", name.c_str());
  std::exit(1);
}

void stopServer(Server& s) {
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  ::close(s.master);
  ::close(s.slave);
}

long vmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  if (p == std::string::npos)
    return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  const char* c = all.c_str() + p + 2;
  long long v[13] = {};
  char state;
  std::sscanf(c, "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &v[0],
              &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
  return v[10] + v[11];
}

double selfCpuSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- the clients

struct Client {
  int fd = -1;
  bool open = false;   // 101 received
  bool closed = false; // close frame or end of stream
  std::string in;
  std::string message; // fragments of the message being received
  int64_t nextSeq = -1;
  uint64_t received = 0;
  uint64_t gaps = 0;
};

struct Run {
  std::vector<Client> clients;
  int epfd = -1;
  // Nothing counts until the measured window starts.
  int64_t measureFromSeq = INT64_MAX;
  int64_t measureToSeq = INT64_MAX;
  std::vector<int64_t> latencies;
  uint64_t deliveredInWindow = 0;
};

// Reads the digits after the first occurrence of key followed by a non-digit run.
bool numberAfter(std::string_view s, std::string_view key, int64_t& out) {
  size_t p = s.find(key);
  if (p == std::string_view::npos)
    return false;
  p += key.size();
  while (p < s.size() && (s[p] < '0' || s[p] > '9'))
    ++p;
  if (p == s.size())
    return false;
  out = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9')
    out = out * 10 + (s[p++] - '0');
  return true;
}

void onMessage(Run& run, Client& c, std::string_view payload, int64_t now) {
  int64_t seq, t;
  if (!numberAfter(payload, "seq", seq) || !numberAfter(payload, "t", t))
    return;
  if (c.nextSeq >= 0 && seq != c.nextSeq)
    ++c.gaps;
  c.nextSeq = seq + 1;
  ++c.received;
  if (seq >= run.measureFromSeq && seq < run.measureToSeq) {
    ++run.deliveredInWindow;
    run.latencies.push_back(now - t);
  }
}

// Consumes whole frames from c.in.
void parseFrames(Run& run, Client& c, int64_t now) {
  size_t at = 0;
  std::string& b = c.in;
  for (;;) {
    if (b.size() - at < 2)
      break;
    uint8_t b0 = static_cast<uint8_t>(b[at]), b1 = static_cast<uint8_t>(b[at + 1]);
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (b.size() - at < 4)
        break;
      len = (uint64_t{static_cast<uint8_t>(b[at + 2])} << 8) | static_cast<uint8_t>(b[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (b.size() - at < 10)
        break;
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | static_cast<uint8_t>(b[at + 2 + i]);
      head = 10;
    }
    if (b.size() - at < head + len)
      break;
    std::string_view payload(b.data() + at + head, len);
    uint8_t opcode = b0 & 0x0F;
    if (opcode == 8) {
      c.closed = true;
    } else if (opcode == 1 || opcode == 0) {
      if (b0 & 0x80) {
        if (c.message.empty()) {
          onMessage(run, c, payload, now);
        } else {
          c.message.append(payload);
          onMessage(run, c, c.message, now);
          c.message.clear();
        }
      } else {
        c.message.append(payload);
      }
    }
    at += head + len;
  }
  b.erase(0, at);
}

void onReadable(Run& run, Client& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    c.closed = true; // end of stream or reset
    ::epoll_ctl(run.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    break;
  }
  int64_t now = nowNs();
  if (!c.open) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos)
      return;
    if (c.in.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "fanout_load: handshake refused: %.40s\n", c.in.c_str());
      c.closed = true;
      return;
    }
    c.open = true;
    c.in.erase(0, end + 4);
  }
  parseFrames(run, c, now);
}

void pump(Run& run, int timeoutMs) {
  epoll_event ev[256];
  int n = ::epoll_wait(run.epfd, ev, 256, timeoutMs);
  for (int i = 0; i < n; ++i)
    onReadable(run, run.clients[ev[i].data.u32]);
}

// Opens n clients and completes their handshakes.
bool connectClients(Run& run, int port, int n) {
  run.epfd = ::epoll_create1(0);
  run.clients.resize(static_cast<size_t>(n));
  std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    Client& c = run.clients[static_cast<size_t>(i)];
    c.fd = connectTo(port, true); // blocking connect and request, then non-blocking reads
    if (c.fd < 0)
      return false;
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return false;
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(run.epfd, EPOLL_CTL_ADD, c.fd, &ev);
    if (i % 64 == 63)
      pump(run, 0);
  }
  auto deadline = nowNs() + 20'000'000'000;
  for (;;) {
    bool all = std::all_of(run.clients.begin(), run.clients.end(),
                           [](const Client& c) { return c.open || c.closed; });
    if (all)
      break;
    if (nowNs() > deadline)
      return false;
    pump(run, 10);
  }
  return std::none_of(run.clients.begin(), run.clients.end(),
                      [](const Client& c) { return c.closed; });
}

// ---------------------------------------------------------------- one measurement

struct Figures {
  int clients, rate;
  double deliveriesPerS = 0, p50Ms = 0, p99Ms = 0, maxMs = 0;
  uint64_t lost = 0;    // among clients that kept up
  int dropped = 0;      // clients that were closed (fell behind)
  double serverCpu = 0; // share of one core
  double toolCpu = 0;   // share of one core
  double rssPerClientKiB = 0;     // after the warm-up second at the rate
  double idleRssPerClientKiB = 0; // with every client connected, before any value
};

// Writes values seq = from.. to the pty at rate per second until stop; each carries its send
// time. Returns the next seq.
void writeValues(int master, int rate, int64_t from, std::atomic<int64_t>& nextSeq,
                 std::atomic<bool>& stop) {
  int64_t start = nowNs();
  for (int64_t seq = from; !stop.load(std::memory_order_relaxed); ++seq) {
    int64_t due = start + (seq - from) * 1'000'000'000 / rate;
    timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    char line[96];
    int n = std::snprintf(line, sizeof line, "{seq:%" PRId64 ",t:%" PRId64 "}\n", seq, nowNs());
    const char* p = line;
    while (n > 0) {
      ssize_t w = ::write(master, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      p += w;
      n -= static_cast<int>(w);
    }
    nextSeq.store(seq + 1, std::memory_order_release);
  }
}

Figures measure(const std::string& name, const std::vector<std::string>& argv, int nClients,
                int rate, double seconds) {
  Figures f{nClients, rate};
  Server s = startServer(name, argv);
  // Warm the server's value path before the baseline.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> nextSeq{0};
  {
    std::thread w(writeValues, s.master, 1000, 0, std::ref(nextSeq), std::ref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    w.join();
  }
  long rssBefore = vmRssKiB(s.pid);
  Run run;
  if (!connectClients(run, s.port, nClients)) {
    std::fprintf(stderr, "fanout_load: %s: could not connect %d clients\n", name.c_str(), nClients);
    stopServer(s);
    return f;
  }
  // Let the last registrations settle before the idle figure.
  for (int64_t settle = nowNs() + 300'000'000; nowNs() < settle;)
    pump(run, 5);
  long rssIdle = vmRssKiB(s.pid);
  // Warm-up second at the rate, then the measured window.
  stop = false;
  int64_t first = nextSeq.load();
  std::thread w(writeValues, s.master, rate, first, std::ref(nextSeq), std::ref(stop));
  int64_t warmEnd = nowNs() + 1'000'000'000;
  while (nowNs() < warmEnd)
    pump(run, 5);
  long rssAfter = vmRssKiB(s.pid);
  run.measureFromSeq = nextSeq.load(std::memory_order_acquire);
  long long ticks0 = cpuTicks(s.pid);
  double self0 = selfCpuSeconds();
  int64_t t0 = nowNs();
  int64_t windowEnd = t0 + static_cast<int64_t>(seconds * 1e9);
  while (nowNs() < windowEnd)
    pump(run, 5);
  run.measureToSeq = nextSeq.load(std::memory_order_acquire);
  int64_t t1 = nowNs();
  long long ticks1 = cpuTicks(s.pid);
  double self1 = selfCpuSeconds();
  stop = true;
  w.join();
  // Let the last values of the window arrive (bounded).
  int64_t drainEnd = nowNs() + 2'000'000'000;
  auto complete = [&] {
    for (const Client& c : run.clients)
      if (!c.closed && c.nextSeq < run.measureToSeq)
        return false;
    return true;
  };
  while (nowNs() < drainEnd && !complete())
    pump(run, 5);

  double wall = static_cast<double>(t1 - t0) / 1e9;
  int64_t windowValues = run.measureToSeq - run.measureFromSeq;
  for (const Client& c : run.clients) {
    if (c.closed) {
      ++f.dropped;
      continue;
    }
    int64_t got = std::min<int64_t>(c.nextSeq, run.measureToSeq) - run.measureFromSeq;
    if (c.gaps > 0 || got < windowValues)
      f.lost += static_cast<uint64_t>(std::max<int64_t>(windowValues - got, 0)) + c.gaps;
  }
  f.deliveriesPerS = static_cast<double>(run.deliveredInWindow) / wall;
  auto& l = run.latencies;
  if (!l.empty()) {
    auto pct = [&](double q) {
      size_t k = std::min(l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())));
      std::nth_element(l.begin(), l.begin() + static_cast<long>(k), l.end());
      return static_cast<double>(l[k]) / 1e6;
    };
    f.p50Ms = pct(0.50);
    f.p99Ms = pct(0.99);
    f.maxMs = static_cast<double>(*std::max_element(l.begin(), l.end())) / 1e6;
  }
  f.serverCpu =
      static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  f.toolCpu = (self1 - self0) / wall;
  f.rssPerClientKiB = static_cast<double>(rssAfter - rssBefore) / nClients;
  f.idleRssPerClientKiB = static_cast<double>(rssIdle - rssBefore) / nClients;
  for (Client& c : run.clients)
    ::close(c.fd);
  ::close(run.epfd);
  stopServer(s);
  return f;
}

void print(const std::string& name, const Figures& f) {
  std::printf("%-8s %6d %7d %12.0f %7" PRIu64
              " %7d %8.2f %8.2f %8.2f %7.0f%% %9.1f %9.1f %7.0f%%\n",
              name.c_str(), f.clients, f.rate, f.deliveriesPerS, f.lost, f.dropped, f.p50Ms,
              f.p99Ms, f.maxMs, f.serverCpu * 100, f.idleRssPerClientKiB, f.rssPerClientKiB,
              f.toolCpu * 100);
  std::fflush(stdout);
}

void header() {
  std::printf("%-8s %6s %7s %12s %7s %7s %8s %8s %8s %8s %9s %9s %8s\n", "server", "N", "R/s",
              "deliv/s", "lost", "dropped", "p50 ms", "p99 ms", "max ms", "srv cpu", "idle KiB",
              "load KiB", "tool cpu");
}

std::vector<std::pair<int, int>> parsePairs(const std::string& s) {
  std::vector<std::pair<int, int>> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t comma = s.find(',', p);
    std::string item = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
    size_t colon = item.find(':');
    out.emplace_back(std::atoi(item.substr(0, colon).c_str()),
                     std::atoi(item.substr(colon + 1).c_str()));
    if (comma == std::string::npos)
      break;
    p = comma + 1;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  std::string gateway, baseline, wsServer, node = "/usr/bin/node";
  std::string configs = "1:100,1:1000,1:10000,100:100,100:1000,100:10000,1000:100,1000:1000,"
                        "1000:10000";
  std::string ramp = "100:1000,2000,5000,10000,20000,40000";
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--gateway")
      gateway = v;
    else if (k == "--baseline")
      baseline = v;
    else if (k == "--ws-server")
      wsServer = v;
    else if (k == "--node")
      node = v;
    else if (k == "--seconds")
      seconds = std::atof(v.c_str());
    else if (k == "--configs")
      configs = v;
    else if (k == "--ramp")
      ramp = v;
  }
  if (gateway.empty()) {
    std::fprintf(stderr, "usage: fanout_load --gateway PATH [--baseline PATH] [--ws-server FILE.js] [--node PATH] "
                         "[--seconds S] [--configs N:R,...] [--ramp N:R1,R2,...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  std::vector<std::pair<std::string, std::vector<std::string>>> servers = {{"ionrelay", {gateway}}};
  if (!baseline.empty())
    servers.push_back({"baseline", {baseline}});
  if (!wsServer.empty())
    servers.push_back({"ws", {node, wsServer}});

  header();
  for (auto [n, r] : parsePairs(configs))
    for (auto& [name, args] : servers)
      print(name, measure(name, args, n, r, seconds));

  // The highest rate at which every value reaches every client: the first rate with a loss or
  // a dropped client ends a server's ramp.
  if (!ramp.empty()) {
    size_t colon = ramp.find(':');
    int n = std::atoi(ramp.substr(0, colon).c_str());
    std::vector<int> rates;
    for (auto [a, b] : parsePairs("0:" + ramp.substr(colon + 1)))
      (void)a, (void)b;
    std::string list = ramp.substr(colon + 1);
    for (size_t p = 0; p < list.size();) {
      size_t c = list.find(',', p);
      rates.push_back(std::atoi(list.substr(p, c - p).c_str()));
      p = c == std::string::npos ? list.size() : c + 1;
    }
    std::printf("\nramp, %d clients: highest lossless deliveries/s\n", n);
    header();
    for (auto& [name, args] : servers) {
      double best = 0;
      for (int r : rates) {
        Figures f = measure(name, args, n, r, seconds);
        print(name, f);
        bool lossless = f.lost == 0 && f.dropped == 0 && f.deliveriesPerS >= 0.97 * n * r;
        if (!lossless)
          break;
        best = f.deliveriesPerS;
      }
      std::printf("%s: max lossless deliveries/s %.0f\n", name.c_str(), best);
    }
  }
  return 0;
}
