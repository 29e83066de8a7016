// Test support: the gateway binary run on a FIFO device in its own temporary directory.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"

namespace e2e {

inline const std::string kGatewayBinary = IONRELAY_BINARY_DIR "/bin/ionrelay";

// A gateway whose device is a FIFO in its own temporary working directory.
class Gateway {
public:
  explicit Gateway(std::optional<std::string> port = "0") {
    fifo_ = dir_.file("sensor");
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    mkdir(dir_.file("public").c_str(), 0755);
    std::ofstream(dir_.file("public/index.html")) << "<!DOCTYPE html><title>ionrelay</title>\n";
    process_ = std::make_unique<Process>(std::vector<std::string>{kGatewayBinary},
                                         std::map<std::string, std::optional<std::string>>{
                                             {"SENSOR_DEVICE_FILE", fifo_}, {"PORT", port}},
                                         dir_.path());
  }
  ~Gateway() {
    if (writer_ >= 0)
      close(writer_);
  }
  Process& process() { return *process_; }
  int port() {
    if (!port_)
      port_ = process_->listeningPort();
    return port_.value_or(-1);
  }
  // Opens the FIFO's writing end (the gateway's open waits for it) and sends bytes.
  void send(const std::string& bytes) { ASSERT_TRUE(sendBytes(bytes)) << "write to the FIFO"; }
  // As send, for threads other than the test's: false when the open or a write failed.
  bool sendBytes(const std::string& bytes) {
    // A gateway that closed its end must fail this test's write, not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    if (writer_ < 0)
      writer_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer_ < 0)
      return false;
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = write(writer_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeWriter() {
    close(writer_);
    writer_ = -1;
  }
  // Waits (for at most 30 s) until the gateway does not hold the FIFO open. After it has read
  // the end of the stream it closes the device before opening it again; a writer that opened
  // the FIFO in between would write to the old reading end, and its bytes would be lost.
  bool waitDeviceReleased() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holdsDevice()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  bool holdsDevice() const {
    std::string dir = "/proc/" + std::to_string(process_->pid()) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
      return false;
    bool held = false;
    while (dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && fifo_.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0)
        held = true;
    }
    closedir(d);
    return held;
  }

  TempDir dir_;
  std::string fifo_;
  std::unique_ptr<Process> process_;
  std::optional<int> port_;
  int writer_ = -1;
};

} // namespace e2e
