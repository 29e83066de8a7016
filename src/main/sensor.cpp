#include "main/sensor.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/syserror.h"

namespace app {

bool FailureLimiter::admit(Clock::time_point now) {
  if (lastLogged_ && now - *lastLogged_ < interval_) {
    ++suppressed_;
    return false;
  }
  lastLogged_ = now;
  return true;
}

uint64_t FailureLimiter::takeSuppressed(Clock::time_point now) {
  if (suppressed_ == 0 || (lastLogged_ && now - *lastLogged_ < interval_))
    return 0;
  uint64_t n = suppressed_;
  suppressed_ = 0;
  return n;
}

std::string suppressedLine(uint64_t count) {
  return std::to_string(count) +
         (count == 1 ? " more Ion decoding failure was" : " more Ion decoding failures were") +
         " not logged (at most one a second is)";
}

SensorLoop::SensorLoop(base::Queue<base::Message>& broadcast, std::string path)
    : broadcast_(broadcast), path_(std::move(path)) {}

SensorLoop::~SensorLoop() { close(); }

base::Status SensorLoop::open() {
  close();
  int fd;
  do {
    // O_NOCTTY: a terminal device must not become our controlling terminal; no termios call
    // follows, so the line's speed and mode stay as the system or the user set them.
    fd = ::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return base::Error{base::sysErrorText("open", path_, errno)};
  fd_ = fd;
  input_ = std::make_unique<ion::FdInput>(fd_, path_);
  converter_ = std::make_unique<convert::StreamConverter>(*input_);
  return {};
}

void SensorLoop::logDecodeFailure(const std::string& text) {
  auto now = FailureLimiter::Clock::now();
  if (uint64_t held = limiter_.takeSuppressed(now))
    base::logLine(suppressedLine(held));
  failureLogged_ = limiter_.admit(now);
  if (failureLogged_)
    base::logLine(std::string(convert::kDecodeFailurePrefix) + text);
}

bool SensorLoop::pass() {
  // Failures held back by the limiter are counted in the log once its interval is over, even
  // when no further failure comes.
  if (limiter_.holding())
    if (uint64_t held = limiter_.takeSuppressed(FailureLimiter::Clock::now()))
      base::logLine(suppressedLine(held));
  convert::Step& step = step_;
  converter_->next(step);
  using Kind = convert::Step::Kind;
  switch (step.kind) {
  case Kind::kMessage: {
    base::Message message = base::newMessage(std::move(step.message));
    previous_ = message;
    broadcast_.put(std::move(message));
    return true;
  }
  case Kind::kRenderFailed:
    base::logLine(std::string(convert::kRenderFailurePrefix) + step.failure.text);
    return true;
  case Kind::kSkipped:
  case Kind::kFailed:
    logDecodeFailure(step.failure.text);
    return true;
  case Kind::kResumed:
    if (failureLogged_)
      base::logLine(convert::resumeLine(step.offset, step.skipped));
    return true;
  case Kind::kEnd:
  case Kind::kReadFailed:
    // Not rate-limited: the loop pauses after each of these anyway.
    if (!step.failure.text.empty())
      base::logLine(std::string(convert::kDecodeFailurePrefix) + step.failure.text);
    return false;
  }
  return false;
}

void SensorLoop::close() {
  previous_.reset();
  converter_.reset();
  input_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void runSensorLoop(base::Queue<base::Message>& broadcast, const std::string& path,
                   std::chrono::milliseconds pause) {
  SensorLoop loop(broadcast, path);
  for (;;) {
    if (auto opened = loop.open(); !opened)
      base::logFatal("Failed to open PTY device: " + opened.error().text);
    while (loop.pass()) {
    }
    loop.close();
    // After the end of the stream or a failed read, reading again at once would give the same
    // outcome; the pause keeps the log to one line each and gives a restarting device time to
    // come back.
    std::this_thread::sleep_for(pause);
  }
}

void processSensorStream(hub::Hub& hub, const std::string& sensorDeviceFile) {
  runSensorLoop(hub.broadcast, sensorDeviceFile, std::chrono::seconds(1));
}

} // namespace app
