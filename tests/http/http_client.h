// A small blocking HTTP/1.x client for the server tests: connects over loopback, sends raw
// bytes and reads answers one by one. Every wait is bounded (kWait) and ends a test with a
// failure instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace httptest {

inline constexpr std::chrono::seconds kWait{20};

struct Answer {
  int status = 0;
  std::string head; // status line and fields, with their CR LFs, without the empty line
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;

  const std::string* field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)
        return &v;
    return nullptr;
  }
  // The head without the Date field, whose value changes every second.
  std::string headWithoutDate() const {
    std::string out;
    size_t pos = 0;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      end = end == std::string::npos ? head.size() : end + 2;
      std::string_view line = std::string_view(head).substr(pos, end - pos);
      if (line.substr(0, 6) != "Date: ")
        out.append(line);
      pos = end;
    }
    return out;
  }
};

class Client {
public:
  // Connects to host (an IPv4 or IPv6 literal) at port; fd() < 0 on failure.
  Client(int port, const char* host = "127.0.0.1") {
    sockaddr_storage ss{};
    socklen_t len;
    if (std::string_view(host).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer; nullopt when the connection ended (or the wait ran out) first.
  // head: the request was HEAD, so the answer has no body whatever its fields say.
  std::optional<Answer> read(bool head = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return std::nullopt;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t lineEnd = a.head.find("\r\n");
    std::string statusLine = a.head.substr(0, lineEnd);
    if (statusLine.size() < 12)
      return std::nullopt;
    a.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd + 2;
    while (pos < a.head.size()) {
      size_t e = a.head.find("\r\n", pos);
      std::string line = a.head.substr(pos, e - pos);
      size_t colon = line.find(':');
      a.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = e + 2;
    }
    bool noBody = head || a.status / 100 == 1 || a.status == 204 || a.status == 304;
    const std::string* te = a.field("Transfer-Encoding");
    const std::string* cl = a.field("Content-Length");
    if (noBody) {
    } else if (te && *te == "chunked") {
      a.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill())
            return std::nullopt;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2)
          if (!fill())
            return std::nullopt;
        a.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0)
          break;
      }
    } else if (cl) {
      size_t n = std::stoul(*cl);
      while (buf_.size() < n)
        if (!fill())
          return std::nullopt;
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      a.body = std::move(buf_);
      buf_.clear();
    }
    return a;
  }

  // Everything the server sends until it closes the connection (bounded by kWait).
  std::string readToEnd() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the server has closed the connection (end of stream with nothing more sent).
  bool closedByServer() { return !fill() && buf_.empty(); }

private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
    if (r <= 0)
      return false;
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0)
      return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

} // namespace httptest
