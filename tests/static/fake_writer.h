// A ResponseWriter that records the answer in memory, for driving the static file handler
// without sockets. File bodies are read back with pread so the bytes sent can be compared.
#pragma once

#include <string>
#include <unistd.h>

#include "http/handler.h"

namespace statictest {

class FakeWriter : public http::ResponseWriter {
public:
  explicit FakeWriter(bool head = false) : head_(head) {}

  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0)
      status = s;
  }
  bool write(std::string_view bytes) override {
    writeHeader(200);
    sent += bytes.size();
    if (!head_)
      body += bytes;
    return true;
  }
  bool sendFile(int fd, off_t offset, size_t count) override {
    writeHeader(200);
    ++sendFileCalls;
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(fd, bytes.data() + got, count - got, offset + static_cast<off_t>(got));
      if (n <= 0)
        return false;
      got += static_cast<size_t>(n);
    }
    return write(bytes);
  }
  std::optional<http::Connection> takeOver() override {
    tookOver = true;
    return std::nullopt;
  }

  std::string get(std::string_view name) const {
    const std::string_view* v = headers.get(name);
    return v ? std::string(*v) : std::string("<absent>");
  }

  http::Headers headers;
  int status = 0;
  std::string body;
  size_t sent = 0;
  int sendFileCalls = 0;
  bool tookOver = false;

private:
  bool head_;
};

} // namespace statictest
