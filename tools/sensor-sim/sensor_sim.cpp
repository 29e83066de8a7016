// sensor-sim: plays the sensor for the gateway. It writes realistic Ion values (text, or binary
// with a local symbol table) to a pseudo-terminal it opens itself, or to a device, FIFO or file,
// at a steady rate or in bursts, and can inject malformed values, NaN values and large values.
// It owns its output descriptor and, for a pty, a slave descriptor that keeps the line up while
// a reader closes and reopens it. It calls the Ion writer and POSIX, nothing of the gateway.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/syserror.h"
#include "ion/writer.h"

namespace {

constexpr char kUsage[] =
    "Usage: sensor-sim [OPTIONS]\n"
    "Writes simulated sensor values as Ion to a new pseudo-terminal, whose path it prints as\n"
    "the first line on standard output, or to the path given with --out.\n"
    "\n"
    "  --out PATH            write to PATH (a device, FIFO or file) instead of a new pty\n"
    "  --binary              write Ion binary with a local symbol table (default: Ion text)\n"
    "  --rate N              values per second, 0 for as fast as the reader takes them\n"
    "                        (default 10)\n"
    "  --burst N             write N values at once every second instead of a steady rate\n"
    "  --count N             stop after N values (default: run until interrupted)\n"
    "  --malformed-every N   make every Nth value malformed\n"
    "  --nan-every N         give every Nth value a humidity of nan (not valid in JSON)\n"
    "  --size BYTES          add a string field \"payload\" of BYTES bytes to every value\n"
    "  --seed N              seed of the simulated readings (default 1)\n"
    "  --help                print this text\n";

// Beyond this a value is no longer a sensor reading; the gateway refuses 16 MiB already.
constexpr uint64_t kMaxSize = 256u << 20;

struct Options {
  std::string out;
  bool binary = false;
  double rate = 10;
  uint64_t burst = 0;
  uint64_t count = 0; // 0: no end
  uint64_t malformedEvery = 0;
  uint64_t nanEvery = 0;
  uint64_t size = 0;
  uint64_t seed = 1;
};

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
  gStop = 1;
}

// Parses argv into options. Returns an Error whose text names the fault; "help" as the text
// asks for the usage on standard output.
base::Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help" || arg == "-h") {
      return base::Error{"help"};
    }
    if (arg == "--binary" && !inlineValue) {
      o.binary = true;
      continue;
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 < argc) {
        return std::string_view(argv[++i]);
      }
      return std::nullopt;
    };
    auto number = [&](uint64_t& field, uint64_t max) -> base::Status {
      auto v = value();
      uint64_t n = 0;
      if (!v || v->empty() ||
          std::from_chars(v->data(), v->data() + v->size(), n).ptr != v->data() + v->size() ||
          n > max) {
        return base::Error{"invalid value for " + std::string(arg) + ": '" +
                           std::string(v.value_or("")) + "'"};
      }
      field = n;
      return {};
    };
    base::Status s;
    if (arg == "--out") {
      auto v = value();
      if (!v || v->empty()) {
        return base::Error{"--out needs a path"};
      }
      o.out = std::string(*v);
    } else if (arg == "--rate") {
      auto v = value();
      double r = -1;
      if (!v || std::from_chars(v->data(), v->data() + v->size(), r).ptr != v->data() + v->size() ||
          !(r >= 0 && r <= 1e6)) {
        return base::Error{"invalid value for --rate: '" + std::string(v.value_or("")) + "'"};
      }
      o.rate = r;
    } else if (arg == "--burst") {
      s = number(o.burst, 1000000);
    } else if (arg == "--count") {
      s = number(o.count, UINT64_MAX);
    } else if (arg == "--malformed-every") {
      s = number(o.malformedEvery, UINT64_MAX);
    } else if (arg == "--nan-every") {
      s = number(o.nanEvery, UINT64_MAX);
    } else if (arg == "--size") {
      s = number(o.size, kMaxSize);
    } else if (arg == "--seed") {
      s = number(o.seed, UINT64_MAX);
    } else {
      return base::Error{"unknown option: " + std::string(argv[i])};
    }
    if (!s.ok()) {
      return s.error();
    }
  }
  return o;
}

enum class Wait { kReady, kTimeout, kStopped };

// Waits for fd to take bytes (fd < 0: for the timeout alone; timeout < 0: without one). The
// stop signals are blocked everywhere else and let through only here, so a signal that came
// before the wait ends it at once instead of being missed.
Wait waitFor(int fd, int timeoutMs, const sigset_t& open) {
  if (gStop) {
    return Wait::kStopped;
  }
  pollfd p{fd, POLLOUT, 0};
  timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int r = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeoutMs >= 0 ? &ts : nullptr, &open);
  if (gStop) {
    return Wait::kStopped;
  }
  return r > 0 ? Wait::kReady : Wait::kTimeout;
}

// Writes all of bytes. False when a stop signal came first; an Error when the write failed.
base::Result<bool> writeAll(int fd, const std::string& path, std::string_view bytes,
                            const sigset_t& open) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return base::Error{base::sysErrorText("write", path, errno)};
    }
    if (waitFor(fd, -1, open) == Wait::kStopped) {
      return false;
    }
  }
  return true;
}

// Simulated readings: a slowly wandering temperature and humidity, a vibration spectrum, and a
// status that follows the temperature.
class Sensor {
public:
  Sensor(const Options& o) : o_(o), rng_(o.seed), payload_(o.size, 'x') {}

  // The next value (seq counts every value, malformed ones included).
  void write(ion::Writer& w, uint64_t seq) {
    std::normal_distribution<double> noise(0, 1);
    centiDegrees_ = std::clamp<int64_t>(centiDegrees_ + std::lround(noise(rng_) * 8), 1500, 3000);
    humidity_ = std::clamp(humidity_ + noise(rng_) * 0.3, 20.0, 80.0);
    w.beginStruct();
    w.fieldName("time");
    w.writeTimestamp(now());
    w.fieldName("seq");
    w.writeInt(static_cast<int64_t>(seq));
    w.fieldName("temperature");
    w.writeDecimal(std::to_string(centiDegrees_), -2);
    w.fieldName("humidity");
    bool nan = o_.nanEvery != 0 && seq % o_.nanEvery == 0;
    w.writeFloat(nan ? std::nan("") : std::round(humidity_ * 100) / 100);
    w.fieldName("vibration");
    w.beginList();
    for (int k = 1; k <= 8; ++k) {
      double v = 0.5 / k * std::sin(seq * 0.3 + k) + noise(rng_) * 0.01;
      w.writeFloat(std::round(v * 10000) / 10000);
    }
    w.end();
    w.fieldName("status");
    std::uniform_int_distribution<int> oneIn(1, 500);
    w.writeSymbol(oneIn(rng_) == 1                               ? "fault"
                  : centiDegrees_ > 2600 || centiDegrees_ < 1700 ? "warn"
                                                                 : "ok");
    w.fieldName("device");
    w.writeString("sim-1");
    if (!payload_.empty()) {
      w.fieldName("payload");
      w.writeString(payload_);
    }
    w.end();
  }

private:
  static ion::TimestampFields now() {
    using namespace std::chrono;
    auto t = system_clock::now();
    time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
    tm utc{};
    gmtime_r(&secs, &utc);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    ion::TimestampFields f;
    f.year = utc.tm_year + 1900;
    f.month = utc.tm_mon + 1;
    f.day = utc.tm_mday;
    f.hour = utc.tm_hour;
    f.minute = utc.tm_min;
    f.second = std::min(utc.tm_sec, 59); // a leap second has no place in an Ion timestamp
    char frac[4];
    std::snprintf(frac, sizeof frac, "%03d", static_cast<int>(ms < 0 ? 0 : ms));
    f.fraction = frac;
    f.offsetMinutes = 0;
    return f;
  }

  const Options& o_;
  std::mt19937_64 rng_;
  std::string payload_;
  int64_t centiDegrees_ = 2137;
  double humidity_ = 45.0;
};

// A value that breaks on its own bytes, so the reader fails right there instead of while
// reading the value after it. Text: a list that a struct's closing brace cuts short. Binary: a
// list whose second element has the reserved type code F.
std::string malformedValue(bool binary, uint64_t seq) {
  if (binary) {
    return std::string("\xB3\x21\x01\xF0", 4);
  }
  return "{seq:" + std::to_string(seq) + ",status:fault,vibration:[0.12,0.08}\n";
}

struct Output {
  int fd = -1;
  int slave = -1; // a pty's slave side, held open by us
  std::string path;
};

base::Result<Output> openPty() {
  Output out;
  out.fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (out.fd < 0) {
    return base::Error{base::sysErrorText("posix_openpt", "/dev/ptmx", errno)};
  }
  if (grantpt(out.fd) != 0 || unlockpt(out.fd) != 0) {
    return base::Error{base::sysErrorText("unlockpt", "/dev/ptmx", errno)};
  }
  const char* name = ptsname(out.fd);
  if (name == nullptr) {
    return base::Error{base::sysErrorText("ptsname", "/dev/ptmx", errno)};
  }
  out.path = name;
  // Holding the slave open keeps the line up (and its buffered bytes) while the reader closes
  // and reopens it; raw mode lets every byte through unchanged, binary included.
  out.slave = open(name, O_RDWR | O_NOCTTY);
  if (out.slave < 0) {
    return base::Error{base::sysErrorText("open", out.path, errno)};
  }
  termios tio{};
  if (tcgetattr(out.slave, &tio) != 0) {
    return base::Error{base::sysErrorText("tcgetattr", out.path, errno)};
  }
  cfmakeraw(&tio);
  if (tcsetattr(out.slave, TCSANOW, &tio) != 0) {
    return base::Error{base::sysErrorText("tcsetattr", out.path, errno)};
  }
  return out;
}

// Opens --out: an existing device or FIFO as it is (its terminal settings untouched), or a
// regular file, created or emptied. Opening a FIFO waits for its reader.
base::Result<Output> openPath(const std::string& path) {
  Output out;
  out.path = path;
  out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    return base::Error{base::sysErrorText("open", path, errno)};
  }
  return out;
}

// After the last value on a pty: closing the master would hang the line up and drop what the
// reader has not read yet, so wait until it has taken every byte (or a stop signal).
void drainPty(const Output& out, const sigset_t& open) {
  for (;;) {
    int queued = 0;
    int pending = 0;
    if (ioctl(out.slave, FIONREAD, &queued) != 0 || ioctl(out.fd, TIOCOUTQ, &pending) != 0) {
      return;
    }
    if (queued == 0 && pending == 0) {
      return;
    }
    if (waitFor(-1, 20, open) == Wait::kStopped) {
      return;
    }
  }
}

int run(const Options& o) {
  auto opened = o.out.empty() ? openPty() : openPath(o.out);
  if (!opened.ok()) {
    std::fprintf(stderr, "sensor-sim: %s\n", opened.error().text.c_str());
    return 1;
  }
  Output out = opened.value();
  if (o.out.empty()) {
    std::printf("%s\n", out.path.c_str());
    std::fflush(stdout);
  }
  // From here the stop signals arrive only inside waitFor(), and writes never block outside it.
  sigset_t stops, open;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &open);
  sigdelset(&open, SIGINT);
  sigdelset(&open, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN); // a FIFO whose reader left gives EPIPE, reported below
  fcntl(out.fd, F_SETFL, fcntl(out.fd, F_GETFL) | O_NONBLOCK);

  if (o.burst > 0) {
    std::fprintf(stderr, "sensor-sim: writing %s values to %s, %llu at once every second\n",
                 o.binary ? "binary" : "text", out.path.c_str(),
                 static_cast<unsigned long long>(o.burst));
  } else {
    std::fprintf(stderr, "sensor-sim: writing %s values to %s at %g values/s\n",
                 o.binary ? "binary" : "text", out.path.c_str(), o.rate);
  }

  std::unique_ptr<ion::Writer> writer;
  if (o.binary) {
    writer = std::make_unique<ion::BinaryWriter>();
  } else {
    writer = std::make_unique<ion::TextWriter>();
  }
  Sensor sensor(o);
  using Clock = std::chrono::steady_clock;
  auto interval = o.burst > 0  ? std::chrono::nanoseconds(std::chrono::seconds(1))
                  : o.rate > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / o.rate))
                               : std::chrono::nanoseconds(0);
  uint64_t perTick = o.burst > 0 ? o.burst : 1;
  auto next = Clock::now();
  bool stopped = false;
  for (uint64_t seq = 1; !stopped && (o.count == 0 || seq <= o.count);) {
    for (uint64_t k = 0; k < perTick && (o.count == 0 || seq <= o.count); ++k, ++seq) {
      std::string bytes;
      bool malformed = o.malformedEvery != 0 && seq % o.malformedEvery == 0;
      if (malformed) {
        bytes = malformedValue(o.binary, seq);
        // A reader that failed starts again from where it stopped: a version marker and a
        // fresh symbol table make the next value readable on its own.
        writer->writeVersionMarker();
      } else {
        sensor.write(*writer, seq);
        auto taken = writer->take();
        if (!taken.ok()) {
          std::fprintf(stderr, "sensor-sim: %s\n", taken.error().text.c_str());
          return 1;
        }
        bytes = std::move(taken.value());
      }
      // One write per value, so a reader that is waiting gets whole values.
      auto w = writeAll(out.fd, out.path, bytes, open);
      if (!w.ok()) {
        std::fprintf(stderr, "sensor-sim: %s\n", w.error().text.c_str());
        return 1;
      }
      if (!w.value()) {
        stopped = true;
        break;
      }
    }
    if (stopped || (o.count != 0 && seq > o.count)) {
      break;
    }
    if (interval.count() > 0) {
      next += interval;
      auto now = Clock::now();
      if (next < now - std::chrono::seconds(1)) {
        next = now; // the reader held us up for long; do not rush to catch up
      }
      while (!stopped && Clock::now() < next) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        stopped = waitFor(-1, static_cast<int>(std::max<int64_t>(ms, 0)), open) == Wait::kStopped;
      }
    } else {
      // A zero wait lets a pending stop signal in, since signals are blocked everywhere else.
      stopped = waitFor(-1, 0, open) == Wait::kStopped;
    }
  }
  if (!stopped && out.slave >= 0) {
    drainPty(out, open);
  }
  close(out.fd);
  if (out.slave >= 0) {
    close(out.slave);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options.ok()) {
    if (options.error().text == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "sensor-sim: %s\n%s", options.error().text.c_str(), kUsage);
    return 2;
  }
  return run(options.value());
}
