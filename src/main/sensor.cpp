#include "main/sensor.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/syserror.h"

namespace app {

namespace {
// The decoder's text for a clean end of the stream; the reader is terminal then too.
constexpr std::string_view kNoInput = "ion: no input to decode";
} // namespace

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
  reader_ = ion::newReader(*input_);
  decoder_ = std::make_unique<convert::ValueDecoder>(*reader_);
  return {};
}

bool SensorLoop::pass() {
  data_.clear();
  if (auto decoded = decoder_->decodeNext(data_); !decoded) {
    base::logLine("Error decoding Ion data: " + decoded.error().text);
    // A bound's failure skips one value and leaves the reader usable; every failure of the
    // reader itself, and the clean end, leaves it terminal.
    return reader_->failure() == nullptr && decoded.error().text != kNoInput;
  }
  auto rendered = convert::renderJson(data_);
  data_.clear();
  if (!rendered) {
    base::logLine("Error converting to JSON: " + rendered.error().text);
    return true;
  }
  base::Message message = base::newMessage(std::move(rendered.value()));
  previous_ = message;
  broadcast_.put(std::move(message));
  return true;
}

void SensorLoop::close() {
  previous_.reset();
  decoder_.reset();
  reader_.reset();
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
    // A terminal reader would give the same outcome at once for ever; the pause keeps the
    // log to one line per failure and gives a restarting device time to come back.
    std::this_thread::sleep_for(pause);
  }
}

void processSensorStream(hub::Hub& hub, const std::string& sensorDeviceFile) {
  runSensorLoop(hub.broadcast, sensorDeviceFile, std::chrono::seconds(1));
}

} // namespace app
