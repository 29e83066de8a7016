// The sensor loop: the only reader of the sensor device. Owns the device file, the Ion reader
// and, for one pass at a time, the decoded value and its message; hands each message to the
// hub's broadcast queue and waits until the hub has taken it. May call ion, convert, hub and
// base; knows nothing of sockets.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/message.h"
#include "base/queue.h"
#include "convert/convert.h"
#include "hub/hub.h"
#include "ion/input.h"
#include "ion/reader.h"

namespace app {

// One open of the device and the passes over it.
class SensorLoop {
public:
  SensorLoop(base::Queue<base::Message>& broadcast, std::string path);
  ~SensorLoop();
  SensorLoop(const SensorLoop&) = delete;
  SensorLoop& operator=(const SensorLoop&) = delete;

  // Opens the device read-only without creating it and without touching its terminal
  // settings, and makes the reader, which waits here for the stream's first four bytes to
  // choose the encoding. Fails with the system's text: "open /dev/ttyS1: no such file or
  // directory".
  base::Status open();

  // One pass: decode the next value, render it, put the message on the broadcast queue (waits
  // until the hub takes it). A value that cannot be rendered is logged ("Error converting to
  // JSON: ...") and skipped; a value that cannot be decoded is logged ("Error decoding Ion
  // data: ..."). Returns false once the reader is terminal (the stream ended or failed), so the
  // caller closes the device; true otherwise.
  bool pass();

  // Closes the device and drops the reader. Safe to call when not open.
  void close();

private:
  base::Queue<base::Message>& broadcast_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<ion::FdInput> input_;
  std::unique_ptr<ion::Reader> reader_;
  std::unique_ptr<convert::ValueDecoder> decoder_;
  convert::DecodedValue data_;
  // The message handed to the hub last, held until the next one is made. The hub has usually
  // let go of it by then, so its memory is freed here, into this thread's allocator cache,
  // rather than by the hub's thread under the allocator lock that this thread's next message
  // would then contend for. The message itself is shared, never copied.
  base::Message previous_;
};

// Runs the loop for ever: open (a failure is the fatal "Failed to open PTY device: %v"),
// passes until the reader is terminal, then close the device, pause, and open it again with a
// fresh reader, so a pseudo-terminal whose writer restarts or a USB adapter that comes back
// under the same path is picked up again. Never returns.
[[noreturn]] void runSensorLoop(base::Queue<base::Message>& broadcast, const std::string& path,
                                std::chrono::milliseconds pause);

// The gateway's sensor loop: runSensorLoop with the hub's broadcast queue and a pause of one
// second.
[[noreturn]] void processSensorStream(hub::Hub& hub, const std::string& sensorDeviceFile);

} // namespace app
