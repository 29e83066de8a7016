// Fuzz target for the request reader and the chunked-body skipper: arbitrary bytes, read as a
// stream of requests the way a connection reads them, split at random points. The splitting
// must never change a result, every result must be within the input, and the reader must
// stop at the head limit. Aborts on any violation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// A small deterministic generator for split points, seeded by the input's first bytes.
struct Splitter {
  uint32_t state;
  size_t next(size_t max) {
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 8) % max;
  }
};

using Status = http::RequestReader::Status;

Status readSplit(std::string_view in, Splitter& s, http::ParsedRequest& out, size_t& headBytes,
                 http::RequestError& error) {
  http::RequestReader reader;
  size_t n = 0;
  for (;;) {
    n = std::min(in.size(), n + s.next(64));
    Status st = reader.read(in.substr(0, n), out, headBytes, error);
    if (st != Status::incomplete || n == in.size())
      return st;
  }
}

void checkBody(std::string_view in, Splitter& s) {
  http::ChunkedSkipper whole;
  size_t wholeUsed = 0;
  http::ChunkedSkipper::Status ws = whole.feed(in, wholeUsed);
  check(wholeUsed <= in.size());
  http::ChunkedSkipper split;
  size_t total = 0;
  http::ChunkedSkipper::Status ss = http::ChunkedSkipper::Status::more;
  for (size_t pos = 0; pos < in.size() && ss == http::ChunkedSkipper::Status::more;) {
    size_t n = std::min(in.size() - pos, s.next(16));
    size_t used = 0;
    ss = split.feed(in.substr(pos, n), used);
    check(used <= n);
    total += used;
    pos += n;
  }
  check(ss == ws);
  if (ws == http::ChunkedSkipper::Status::done)
    check(total == wholeUsed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  Splitter s{static_cast<uint32_t>(data[0] | data[1] << 8)};
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Requests one after another, as a connection reads them.
  for (int count = 0; !in.empty() && count < 64; ++count) {
    http::ParsedRequest whole, split;
    size_t wholeBytes = 0, splitBytes = 0;
    http::RequestError wholeError, splitError;
    http::RequestReader reader;
    Status ws = reader.read(in, whole, wholeBytes, wholeError);
    Status ss = readSplit(in, s, split, splitBytes, splitError);
    check(ws == ss);
    if (ws == Status::incomplete) {
      check(in.size() < http::kMaxHeadBytes);
      break;
    }
    if (ws == Status::malformed) {
      check(wholeError.status == splitError.status && wholeError.detail == splitError.detail);
      std::string answer = http::errorAnswer(wholeError);
      check(answer.rfind("HTTP/1.1 4", 0) == 0 || answer.rfind("HTTP/1.1 5", 0) == 0);
      break;
    }
    check(wholeBytes == splitBytes && wholeBytes <= in.size() && wholeBytes <= http::kMaxHeadBytes);
    const http::Request& r = whole.request;
    check(r.method == split.request.method && r.target == split.request.target);
    check(r.path == split.request.path && r.query == split.request.query);
    check(r.headers.fields().size() == split.request.headers.fields().size());
    check(http::percentDecode(r.rawPath).has_value());
    std::string clean = http::cleanPath(r.rawPath);
    check(!clean.empty() && clean[0] == '/' && http::cleanPath(clean) == clean);
    in.remove_prefix(wholeBytes);
    if (whole.body.kind == http::BodyFraming::Kind::chunked) {
      checkBody(in, s);
      break;
    }
    if (whole.body.kind == http::BodyFraming::Kind::length)
      in.remove_prefix(std::min<uint64_t>(whole.body.length, in.size()));
  }
  return 0;
}
