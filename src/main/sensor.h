// The sensor loop: the only reader of the sensor device. Owns the device file, the stream's
// converter (the Ion reader inside it) and, for one pass at a time, the message; hands each
// message to the hub's broadcast queue and waits until the hub has taken it. May call ion,
// convert, hub and base; knows nothing of sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/message.h"
#include "base/queue.h"
#include "convert/stream.h"
#include "hub/hub.h"
#include "ion/input.h"

namespace app {

// Keeps a noisy line from flooding the log with decode failures: the first failure is
// logged, and then at most one per interval; the others are counted, and the count is logged
// (suppressedLine) once the interval is over, before any later line about a failure. Pure
// bookkeeping over the times it is given, so it is tested without a clock.
class FailureLimiter {
public:
  using Clock = std::chrono::steady_clock;
  explicit FailureLimiter(Clock::duration interval) : interval_(interval) {}

  // A failure at now: true when it is to be logged, false when it is only counted.
  bool admit(Clock::time_point now);
  // The failures counted and not logged, once the interval since the last logged one is over
  // (the count then starts again from 0); 0 otherwise, and while none were held back.
  uint64_t takeSuppressed(Clock::time_point now);
  bool holding() const { return suppressed_ > 0; }

private:
  Clock::duration interval_;
  std::optional<Clock::time_point> lastLogged_;
  uint64_t suppressed_ = 0;
};

// The line that reports failures the limiter held back: "57 more Ion decoding failures were
// not logged (at most one a second is)".
std::string suppressedLine(uint64_t count);

// One open of the device and the passes over it.
class SensorLoop {
public:
  SensorLoop(base::Queue<base::Message>& broadcast, std::string path);
  ~SensorLoop();
  SensorLoop(const SensorLoop&) = delete;
  SensorLoop& operator=(const SensorLoop&) = delete;

  // Opens the device read-only without creating it and without touching its terminal
  // settings, and makes the converter, which waits here for the stream's first four bytes to
  // choose the encoding. Fails with the system's text: "open /dev/ttyS1: no such file or
  // directory".
  base::Status open();

  // One step of the stream's conversion (convert::StreamConverter), with its log line:
  // - a message is put on the broadcast queue (waits until the hub takes it);
  // - a value that cannot be rendered is logged ("Error converting to JSON: ...") and skipped;
  // - a value that cannot be decoded is logged ("Error decoding Ion data: ..."), and when the
  //   reader failed on it, the next pass resumes the stream in place, at the next version
  //   marker (binary) or line (text), and logs where ("Resynchronised the Ion stream at offset
  //   N after skipping M bytes"). These two lines are rate-limited (FailureLimiter, one a
  //   second);
  // - the end of the stream and a failed read are logged ("Error decoding Ion data: ion: no
  //   input to decode", "...: ion: i/o error: ...") and return false: the device must be
  //   closed and opened again. An end met while looking for the place to resume adds no line.
  // Returns true otherwise.
  bool pass();

  // Closes the device and drops the converter. Safe to call when not open.
  void close();

private:
  void logDecodeFailure(const std::string& text);

  base::Queue<base::Message>& broadcast_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<ion::FdInput> input_;
  std::unique_ptr<convert::StreamConverter> converter_;
  // The step the converter writes into, kept between passes so that its failure text's room
  // is reused; a message is moved out of it to the hub.
  convert::Step step_;
  FailureLimiter limiter_{std::chrono::seconds(1)};
  // Whether the last decode failure was logged: its resume line is logged only then.
  bool failureLogged_ = false;
  // The message handed to the hub last, held until the next one is made. The hub has usually
  // let go of it by then, so its memory is freed here, into this thread's allocator cache,
  // rather than by the hub's thread under the allocator lock that this thread's next message
  // would then contend for. The message itself is shared, never copied.
  base::Message previous_;
};

// Runs the loop for ever: open (a failure is the fatal "Failed to open PTY device: " followed
// by the failure's text),
// passes until the stream ends or a read fails (a decode failure does not stop them: the
// stream is resumed in place), then close the device, pause, and open it again, so a
// pseudo-terminal whose writer restarts, a FIFO that gets a new writer or a USB adapter that
// comes back under the same path is picked up again. Never returns.
[[noreturn]] void runSensorLoop(base::Queue<base::Message>& broadcast, const std::string& path,
                                std::chrono::milliseconds pause);

// The gateway's sensor loop: runSensorLoop with the hub's broadcast queue and a pause of one
// second.
[[noreturn]] void processSensorStream(hub::Hub& hub, const std::string& sensorDeviceFile);

} // namespace app
