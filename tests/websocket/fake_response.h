// A ResponseWriter that records the answer and hands over a socket of the test's choice, so the
// handshake can be driven without the HTTP server.
#pragma once

#include <optional>
#include <string>

#include "http/handler.h"

namespace wstest {

class FakeResponse : public http::ResponseWriter {
public:
  FakeResponse(int fd, std::string buffered = {}) : fd_(fd), buffered_(std::move(buffered)) {}

  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0)
      status = s;
  }
  bool write(std::string_view bytes) override {
    writeHeader(200);
    body.append(bytes);
    return true;
  }
  bool sendFile(int, off_t, size_t) override { return false; }
  std::optional<http::Connection> takeOver() override {
    if (status != 0 || tookOver)
      return std::nullopt;
    tookOver = true;
    return http::Connection{fd_, buffered_};
  }

  http::Headers headers;
  int status = 0;
  std::string body;
  bool tookOver = false;

private:
  int fd_;
  std::string buffered_;
};

} // namespace wstest
