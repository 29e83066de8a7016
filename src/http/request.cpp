// The request reader. Every limit on peer input is enforced here: the head's size, the size
// of chunk lines, and the shape of every field; nothing read from the peer is trusted.
#include "http/request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/tokens.h"
#include "http/status.h"

namespace http {

namespace {

using base::isToken;

// Field values may hold visible characters, spaces, tabs and bytes from 0x80 up; every other
// control character (CR and LF included) is forbidden. Every byte of every field passes
// here, so the check is a table lookup.
constexpr std::array<bool, 256> makeFieldValueBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = !((c < 0x20 && c != '\t') || c == 0x7f);
  return t;
}
constexpr std::array<bool, 256> kFieldValueBytes = makeFieldValueBytes();

bool isValidFieldValue(std::string_view s) {
  for (char ch : s)
    if (!kFieldValueBytes[static_cast<unsigned char>(ch)])
      return false;
  return true;
}

// The bytes a "Host" value (uri-host and an optional port) may be made of, as a table: every
// request's Host passes through it, and a lookup per byte is cheaper than a search.
constexpr std::array<bool, 256> makeHostBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostBytes = makeHostBytes();

bool isValidHost(std::string_view s) {
  for (char ch : s)
    if (!kHostBytes[static_cast<unsigned char>(ch)])
      return false;
  return true;
}

// Field values and list elements lose the spaces and tabs around them.
std::string_view trimSpace(std::string_view s) {
  return base::trim(s, base::kBlanks);
}

// True when any comma-separated element of any value equals token (ASCII case ignored).
bool hasToken(const std::vector<std::string_view>& values, std::string_view token) {
  return base::listHasToken(values, token, base::ListForm::lenient);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
    return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

// "HTTP/" DIGIT "." DIGIT; the name is case-sensitive.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.')
    return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9')
    return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// A request line taken apart: views into the line, checked but not yet copied, so that the
// reader can refuse a bad line as soon as it is whole without building a Request.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view rawPath;   // the target's path, still percent-encoded
  std::string_view query;     // after the first "?", without it
  std::string_view authority; // the host an absolute-form target names
  bool absolute = false;      // the target is in absolute form
  int versionMajor = 0;
  int versionMinor = 0;
};

// True when every "%" in text is followed by two hexadecimal digits, so that percentDecode
// succeeds.
bool hasValidEscapes(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return false;
  }
  return true;
}

// Splits the request line into method, target and version and checks each part.
bool splitRequestLine(std::string_view line, RequestLine& out) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos)
    return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() ||
      !parseVersion(version, out.versionMajor, out.versionMinor))
    return false;
  for (char ch : target) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f)
      return false;
  }
  std::string_view pathAndQuery;
  if (target == "*") {
    pathAndQuery = target;
  } else if (target[0] == '/') {
    pathAndQuery = target;
  } else {
    // absolute-form ("http://host:port/path?query"): the authority names the host.
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || !isScheme(target.substr(0, colon)))
      return false;
    std::string_view rest = target.substr(colon + 3);
    size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (!isValidHost(authority))
      return false;
    out.absolute = true;
    out.authority = authority;
    pathAndQuery =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  }
  size_t q = pathAndQuery.find('?');
  out.rawPath = pathAndQuery.substr(0, q);
  if (q != std::string_view::npos)
    out.query = pathAndQuery.substr(q + 1);
  if (!hasValidEscapes(out.rawPath))
    return false;
  out.method = method;
  out.target = target;
  return true;
}

// Copies a checked request line into those parts of out.
void fillRequestLine(const RequestLine& parts, Request& out) {
  out.versionMajor = parts.versionMajor;
  out.versionMinor = parts.versionMinor;
  if (parts.absolute)
    out.host.assign(parts.authority);
  out.query.assign(parts.query);
  out.method.assign(parts.method);
  out.target.assign(parts.target);
  out.rawPath.assign(parts.rawPath);
  out.path = *percentDecode(parts.rawPath); // the escapes were checked
}

bool parseContentLength(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 18) // 18 digits cannot overflow 63 bits
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// The HTTP/2 connection preface's first line: read as a request so that it gets the answer
// to an asterisk target instead of a version refusal.
bool isHttp2Preface(const Request& r) {
  return r.method == "PRI" && r.target == "*" && r.versionMajor == 2 && r.versionMinor == 0;
}

} // namespace

std::string errorAnswer(const RequestError& error) {
  std::string status = std::to_string(error.status);
  status.push_back(' ');
  status.append(statusText(error.status));
  if (!error.detail.empty()) {
    status.append(": ");
    status.append(error.detail);
  }
  std::string out = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (error.status == 501)
    out.append("Unsupported transfer encoding");
  else
    out.append(status);
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  // Most paths hold no escape at all: they are copied whole.
  if (text.find('%') == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

// What the header lines broke that is answered only after the framing, version and Host checks
// have had their say, so that a request with several faults always gets the same answer.
struct FieldFaults {
  bool badName = false;
  bool badValue = false;
};

// Reads the header field lines from pos up to the empty line that ends the head into headers.
// A folded line or a line without a colon refuses the request at once.
bool readFieldLines(std::string_view head, size_t pos, Headers& headers, FieldFaults& faults) {
  for (;;) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos)
      return false; // cannot happen for a head that ends with its empty line
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      return true;
    // A line folded onto the previous one (obsolete line folding) is refused, as RFC 9112
    // allows, rather than guessing how the sender meant it to be joined.
    if (line[0] == ' ' || line[0] == '\t')
      return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimSpace(line.substr(colon + 1));
    faults.badName = faults.badName || !isToken(name);
    faults.badValue = faults.badValue || !isValidFieldValue(value);
    headers.addView(name, value);
  }
}

// Body framing. Transfer-Encoding wins over Content-Length; a message carrying both (or a
// Transfer-Encoding in HTTP/1.0) may be a smuggling attempt, so it ends the connection.
std::optional<RequestError> decideBodyFraming(ParsedRequest& out) {
  const Request& r = out.request;
  std::vector<std::string_view> te = r.headers.values("Transfer-Encoding");
  if (!te.empty()) {
    if (te.size() != 1 || !base::equalFoldAscii(trimSpace(te[0]), "chunked"))
      return RequestError{501, ""};
    out.body.kind = BodyFraming::Kind::chunked;
    if (r.headers.get("Content-Length") || (r.versionMajor == 1 && r.versionMinor == 0))
      out.closeAfter = true;
    return std::nullopt;
  }
  std::vector<std::string_view> cl = r.headers.values("Content-Length");
  for (size_t i = 0; i < cl.size(); ++i) {
    uint64_t n = 0;
    if (!parseContentLength(cl[i], n) || (i > 0 && n != out.body.length))
      return RequestError{400, ""};
    out.body.length = n;
  }
  if (out.body.length > 0)
    out.body.kind = BodyFraming::Kind::length;
  return std::nullopt;
}

// Only HTTP/1.x is served (and the HTTP/2 preface, answered as an asterisk target); HTTP/1.1
// needs exactly one well-formed Host, which names the host unless the target already did.
std::optional<RequestError> checkVersionAndHost(Request& r) {
  bool preface = isHttp2Preface(r);
  if (r.versionMajor != 1 && !preface)
    return RequestError{505, "unsupported protocol version"};
  // Counted in place: every request carries a Host, and a list of one would cost an
  // allocation per request.
  size_t hostCount = 0;
  std::string_view host;
  for (const HeaderField& f : r.headers.fields()) {
    if (base::equalFoldAscii(f.name, "Host") && hostCount++ == 0)
      host = f.value;
  }
  if (hostCount == 0 && r.versionMinor >= 1 && !preface)
    return RequestError{400, "missing required Host header"};
  if (hostCount > 1)
    return RequestError{400, ""};
  if (hostCount == 1) {
    if (!isValidHost(host))
      return RequestError{400, "malformed Host header"};
    if (r.host.empty()) // an absolute-form target already named the host
      r.host.assign(host);
  }
  return std::nullopt;
}

// Whether the connection stays open after the answer, and whether the peer waits for a
// "100 Continue" before sending its body.
void decidePersistence(ParsedRequest& out) {
  const Request& r = out.request;
  std::vector<std::string_view> connection = r.headers.values("Connection");
  if (r.versionMajor == 1 && r.versionMinor == 0) {
    out.keepAliveAsked = hasToken(connection, "keep-alive");
    out.peerWantsClose = !out.keepAliveAsked;
  } else {
    out.peerWantsClose = hasToken(connection, "close");
  }
  const std::string_view* expect = r.headers.get("Expect");
  out.expectsContinue = expect && base::equalFoldAscii(*expect, "100-continue");
}

} // namespace

namespace {

// parseHead, for a head whose request line may already have been taken apart (checked):
// the reader does so as soon as the line is whole, nearly always in the same call that finds
// the head's end.
std::optional<RequestError> parseHeadAfter(std::string_view head, const RequestLine* checked,
                                           ParsedRequest& out) {
  const RequestError bad{400, ""};
  out = ParsedRequest{};
  Request& r = out.request;

  size_t lineEnd = head.find('\n');
  RequestLine parts;
  if (!checked) {
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!splitRequestLine(line, parts))
      return bad;
    checked = &parts;
  }
  fillRequestLine(*checked, r);
  FieldFaults faults;
  if (!readFieldLines(head, lineEnd + 1, r.headers, faults))
    return bad;
  if (std::optional<RequestError> e = decideBodyFraming(out))
    return e;
  if (std::optional<RequestError> e = checkVersionAndHost(r))
    return e;
  if (faults.badName)
    return RequestError{400, "invalid header name"};
  if (faults.badValue)
    return RequestError{400, "invalid header value"};
  decidePersistence(out);
  return std::nullopt;
}

} // namespace

std::optional<RequestError> parseHead(std::string_view head, ParsedRequest& out) {
  return parseHeadAfter(head, nullptr, out);
}

RequestReader::Status RequestReader::read(std::string_view bytes, ParsedRequest& out,
                                          size_t& headBytes, RequestError& error) {
  // Blank lines before a request line are skipped (RFC 9112, section 2.2). They count
  // against the head's limit, so a peer cannot keep the reader busy with them for ever.
  if (!started_) {
    size_t p = start_;
    while (p < bytes.size()) {
      if (bytes[p] == '\n') {
        ++p;
      } else if (bytes[p] == '\r' && p + 1 < bytes.size()) {
        if (bytes[p + 1] != '\n') {
          error = RequestError{400, ""};
          return Status::malformed;
        }
        p += 2;
      } else {
        break;
      }
    }
    start_ = p;
    scanned_ = p;
    if (p == bytes.size() || bytes[p] == '\r') { // still blank, or a CR whose LF may follow
      if (p >= kMaxHeadBytes) {
        error = RequestError{431, ""};
        return Status::malformed;
      }
      return Status::incomplete;
    }
    started_ = true;
  }

  size_t limit = std::min(bytes.size(), kMaxHeadBytes);
  size_t i = scanned_;
  RequestLine probe;
  bool probed = false;
  while (i < limit) {
    const void* nl = std::memchr(bytes.data() + i, '\n', limit - i);
    if (!nl) {
      i = limit;
      break;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    if (!lineChecked_) {
      // The request line is checked as soon as it is whole, so that a peer speaking another
      // protocol is refused at once instead of after a megabyte.
      std::string_view line = bytes.substr(start_, at - start_);
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      if (!splitRequestLine(line, probe)) {
        error = RequestError{400, ""};
        return Status::malformed;
      }
      lineChecked_ = true;
      probed = true;
    }
    // The head ends at the first empty line: LF LF or LF CR LF.
    if (at + 1 >= bytes.size() || (bytes[at + 1] == '\r' && at + 2 >= bytes.size())) {
      i = at; // this line feed is looked at again once more bytes have come
      break;
    }
    size_t end = 0;
    if (bytes[at + 1] == '\n')
      end = at + 2;
    else if (bytes[at + 1] == '\r' && bytes[at + 2] == '\n')
      end = at + 3;
    if (end != 0) {
      if (end > kMaxHeadBytes) {
        error = RequestError{431, ""};
        return Status::malformed;
      }
      std::string_view head = bytes.substr(start_, end - start_);
      // The views of a line taken apart in an earlier call may point into bytes that have
      // since moved; only this call's are used.
      if (std::optional<RequestError> e = parseHeadAfter(head, probed ? &probe : nullptr, out)) {
        error = *e;
        return Status::malformed;
      }
      headBytes = end;
      *this = RequestReader{};
      return Status::complete;
    }
    i = at + 1;
  }
  scanned_ = i;
  // With kMaxHeadBytes bytes present, every empty line that could end the head within the
  // limit would have been seen.
  if (bytes.size() >= kMaxHeadBytes) {
    error = RequestError{431, ""};
    return Status::malformed;
  }
  return Status::incomplete;
}

ChunkedSkipper::Status ChunkedSkipper::feed(std::string_view in, size_t& used) {
  size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::data) { // the one state that takes many bytes at once
      i += skipData(in.size() - i);
      continue;
    }
    switch (step(in[i])) {
    case Step::taken:
      ++i;
      break;
    case Step::kept:
      break;
    case Step::malformed:
      used = i;
      return Status::malformed;
    case Step::ended:
      used = i + 1;
      return Status::done;
    case Step::over:
      used = i;
      return Status::done;
    }
  }
  used = i;
  return Status::more;
}

ChunkedSkipper::Step ChunkedSkipper::step(char c) {
  switch (state_) {
  case State::size:
    return sizeByte(c);
  case State::sizeExt:
    return extensionByte(c);
  case State::sizeLf:
    if (c != '\n')
      return Step::malformed;
    sizeLineEnded();
    return Step::taken;
  case State::data: // feed() skips data itself
    break;
  case State::dataCr:
  case State::dataLf:
    return dataEndByte(c);
  case State::trailerStart:
  case State::trailerLf:
  case State::trailer:
    return trailerByte(c);
  case State::done:
    break;
  }
  return Step::over;
}

// A byte of the chunk-size line before any extension: a hexadecimal digit, or what ends the
// digits (the start of an extension or the line's end).
ChunkedSkipper::Step ChunkedSkipper::sizeByte(char c) {
  int v = hexValue(c);
  if (v >= 0) {
    if (++digits_ > 15) // keeps the size below 2^60
      return Step::malformed;
    remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
  } else if (digits_ == 0) {
    return Step::malformed;
  } else if (c == ';' || c == ' ' || c == '\t') {
    state_ = State::sizeExt;
  } else if (c == '\r') {
    state_ = State::sizeLf;
  } else if (c == '\n') {
    sizeLineEnded();
  } else {
    return Step::malformed;
  }
  return Step::taken;
}

// A byte of a chunk extension, which is skipped unread up to the line's end; control
// characters other than tab are refused, and so is a line past kMaxLine.
ChunkedSkipper::Step ChunkedSkipper::extensionByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (++lineBytes_ > kMaxLine)
    return Step::malformed;
  if (c == '\r')
    state_ = State::sizeLf;
  else if (c == '\n')
    sizeLineEnded();
  else if ((u < 0x20 && c != '\t') || u == 0x7f)
    return Step::malformed;
  return Step::taken;
}

// After a chunk-size line: a chunk of size zero is the last and the trailer section follows.
void ChunkedSkipper::sizeLineEnded() {
  state_ = remaining_ == 0 ? State::trailerStart : State::data;
}

// Skips up to available bytes of chunk data; returns how many.
size_t ChunkedSkipper::skipData(size_t available) {
  uint64_t take = std::min<uint64_t>(remaining_, available);
  remaining_ -= take;
  if (remaining_ == 0)
    state_ = State::dataCr;
  return static_cast<size_t>(take);
}

// The line end (CRLF or LF) that must follow a chunk's data; then the next chunk-size line.
ChunkedSkipper::Step ChunkedSkipper::dataEndByte(char c) {
  if (state_ == State::dataLf) {
    if (c != '\n')
      return Step::malformed;
    state_ = State::size;
    return Step::taken;
  }
  if (c == '\r')
    state_ = State::dataLf;
  else if (c == '\n')
    state_ = State::size;
  else
    return Step::malformed;
  digits_ = 0;
  lineBytes_ = 0;
  return Step::taken;
}

// A byte of the trailer section: field lines, skipped unread, up to the empty line that ends
// the body.
ChunkedSkipper::Step ChunkedSkipper::trailerByte(char c) {
  switch (state_) {
  case State::trailerStart:
    lineBytes_ = 0;
    if (c == '\n') {
      state_ = State::done;
      return Step::ended;
    }
    state_ = c == '\r' ? State::trailerLf : State::trailer;
    return Step::taken;
  case State::trailerLf:
    if (c == '\n') {
      state_ = State::done;
      return Step::ended;
    }
    // A CR that did not end an empty line begins a trailer field line.
    state_ = State::trailer;
    return Step::kept;
  default: // State::trailer
    if (++lineBytes_ > kMaxLine)
      return Step::malformed;
    if (c == '\n')
      state_ = State::trailerStart;
    return Step::taken;
  }
}

} // namespace http
