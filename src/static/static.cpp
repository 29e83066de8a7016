#include "static/static.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/syserror.h"
#include "static/content_type.h"
#include "static/mapping.h"
#include "static/ranges.h"

namespace staticfiles {
namespace {

// The answer texts, in one place so that tests can compare them exactly.
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternal = "500 Internal Server Error";
constexpr std::string_view kDirectoryError = "Error reading directory";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// A 301 to a location relative to the request's own path, query kept. The location comes from
// the decoded path, which may hold CR or LF; they become spaces so that they cannot end the
// header field.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  if (!r.query.empty())
    location += "?" + r.query;
  std::replace_if(
      location.begin(), location.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

// Opening without O_NONBLOCK would wait for a writer on a FIFO and hold the connection's thread
// for ever; the flag is cleared again once the entry is known to be a regular file.
Fd openEntry(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

bool isNotExist(int err) {
  return err == ENOENT;
}
bool isPermission(int err) {
  return err == EACCES || err == EPERM;
}

// Answers an open failure. An error that is neither "missing" nor "refused" (ENOTDIR, ELOOP,
// ENAMETOOLONG...) is explained by walking the leading parts of the path: a part that is not a
// directory means the entry cannot exist.
void answerOpenFailure(http::ResponseWriter& w, int err, const std::string& path) {
  if (isNotExist(err))
    return http::plainError(w, 404, kNotFound);
  if (isPermission(err))
    return http::plainError(w, 403, kForbidden);
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > 0 && path[slash - 1] != '/') {
      struct stat st;
      if (::stat(path.substr(0, slash).c_str(), &st) != 0)
        break;
      if (!S_ISDIR(st.st_mode))
        return http::plainError(w, 404, kNotFound);
    }
    at = slash + 1;
  }
  http::plainError(w, 500, kInternal);
}

void answerExamineFailure(http::ResponseWriter& w, int err) {
  if (isNotExist(err))
    return http::plainError(w, 404, kNotFound);
  if (isPermission(err))
    return http::plainError(w, 403, kForbidden);
  http::plainError(w, 500, kInternal);
}

// The zero time and the Unix epoch both mean "modification time unknown".
bool isZeroTime(const struct stat& st) {
  constexpr time_t kYearOne = -62135596800;
  return st.st_mtim.tv_nsec == 0 && (st.st_mtim.tv_sec == 0 || st.st_mtim.tv_sec == kYearOne);
}

// tv_sec is the modification time cut to whole seconds (tv_nsec is never negative).
time_t wholeSeconds(const struct stat& st) {
  return st.st_mtim.tv_sec;
}

void setLastModified(http::ResponseWriter& w, const struct stat& st) {
  if (!isZeroTime(st))
    w.header().set("Last-Modified", http::httpDate(wholeSeconds(st)));
}

void writeNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(304);
}

enum class Cond { None, True, False };

bool isOptionalSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isOptionalSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isOptionalSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Reads one entity tag ([W/] DQUOTE *etagc DQUOTE) at the start of s. Returns its length, or 0
// when s does not begin with one.
size_t scanEntityTag(std::string_view s) {
  size_t at = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() < at + 2 || s[at] != '"')
    return 0;
  for (size_t i = at + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"')
      return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80))
      return 0;
  }
  return 0;
}

// An If-Match / If-None-Match list. This server never sends an entity tag, so only "*" can
// match; reading stops at the first element that is not an entity tag.
bool listHasStar(std::string_view list) {
  while (true) {
    list = trimSpace(list);
    if (list.empty())
      return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*')
      return true;
    size_t n = scanEntityTag(list);
    if (n == 0)
      return false;
    list.remove_prefix(n);
  }
}

const std::string* field(const http::Request& r, std::string_view name) {
  const std::string* v = r.headers.get(name);
  return (v && !v->empty()) ? v : nullptr;
}

// Compares a date field with the modification time; None when the field is absent or
// unreadable or the time unknown. True when the file has not changed since the date.
Cond unmodifiedSince(const http::Request& r, std::string_view name, const struct stat& st) {
  const std::string* v = field(r, name);
  if (!v || isZeroTime(st))
    return Cond::None;
  std::optional<time_t> t = http::parseHttpDate(*v);
  if (!t)
    return Cond::None;
  return wholeSeconds(st) <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const http::Request& r, const struct stat& st) {
  if (!isGetOrHead(r))
    return Cond::None;
  switch (unmodifiedSince(r, "If-Modified-Since", st)) {
  case Cond::True:
    return Cond::False; // not modified
  case Cond::False:
    return Cond::True;
  case Cond::None:
    break;
  }
  return Cond::None;
}

// Runs the preconditions. Returns true when they answered the request; otherwise range is set
// to the Range field to honour ("" when absent or voided by If-Range).
bool checkPreconditions(http::ResponseWriter& w, const http::Request& r, const struct stat& st,
                        std::string_view& range) {
  Cond c = Cond::None;
  if (const std::string* im = field(r, "If-Match"))
    c = listHasStar(*im) ? Cond::True : Cond::False;
  if (c == Cond::None)
    c = unmodifiedSince(r, "If-Unmodified-Since", st);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  if (const std::string* inm = field(r, "If-None-Match")) {
    if (listHasStar(*inm)) {
      if (isGetOrHead(r))
        writeNotModified(w);
      else
        w.writeHeader(412);
      return true;
    }
  } else if (checkIfModifiedSince(r, st) == Cond::False) {
    writeNotModified(w);
    return true;
  }
  range = {};
  if (const std::string* rv = field(r, "Range")) {
    range = *rv;
    const std::string* ir = field(r, "If-Range");
    if (ir && isGetOrHead(r)) {
      // An entity tag can never match ours (we send none); a date must equal the
      // modification time to the second; anything else voids the range too.
      std::string_view v = trimSpace(*ir);
      bool keep = false;
      if (scanEntityTag(v) == 0) {
        std::optional<time_t> t = http::parseHttpDate(*ir);
        keep = t && *t == wholeSeconds(st);
      }
      if (!keep)
        range = {};
    }
  }
  return false;
}

// 30 random bytes as 60 lower-case hexadecimal digits; "" if the kernel gives no randomness.
std::string newBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string partHeader(const std::string& boundary, bool first, const ByteRange& r, int64_t size,
                       std::string_view type) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += contentRange(r, size);
  h += "\r\nContent-Type: ";
  h += type;
  h += "\r\n\r\n";
  return h;
}

void serveContent(http::ResponseWriter& w, const http::Request& r, int fd,
                  std::string_view fileName, const struct stat& st) {
  setLastModified(w, st);
  std::string_view rangeField;
  if (checkPreconditions(w, r, st, rangeField))
    return;

  // Positional reads leave the file offset alone, so there is nothing to rewind after
  // sniffing: every later copy names its own offset.
  std::string_view type = typeByExtension(extensionOf(fileName));
  if (type.empty()) {
    char buf[kSniffLength];
    ssize_t n;
    do {
      n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // A read failure sniffs as empty data; copying the body will meet the same failure and
    // end the connection.
    type = sniffContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.header().set("Content-Type", std::string(type));

  const int64_t size = st.st_size;
  RangeRequest ranges = parseRange(rangeField, size);
  if (ranges.kind == RangeRequest::Invalid)
    return http::plainError(w, 416, kInvalidRange);
  if (ranges.kind == RangeRequest::NoOverlap) {
    // Some clients send a Range with every request; an empty file is then simply sent whole.
    if (size != 0) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      return http::plainError(w, 416, kNoOverlap);
    }
    ranges.ranges.clear();
  }
  if (totalLength(ranges.ranges) > size)
    ranges.ranges.clear();

  int status = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges.ranges.size() == 1) {
    status = 206;
    sendSize = ranges.ranges[0].length;
    w.header().set("Content-Range", contentRange(ranges.ranges[0], size));
  } else if (ranges.ranges.size() > 1) {
    boundary = newBoundary();
    if (boundary.empty())
      return http::plainError(w, 500, kInternal);
    status = 206;
    // The part headers are formed twice (here to count, later to send) so that no more than one
    // of them is ever held, however many ranges were asked for.
    sendSize = 0;
    bool first = true;
    for (const ByteRange& br : ranges.ranges) {
      sendSize += static_cast<int64_t>(partHeader(boundary, first, br, size, type).size());
      sendSize += br.length;
      first = false;
    }
    sendSize += static_cast<int64_t>(boundary.size()) + 8; // "\r\n--" boundary "--\r\n"
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  if (r.method == "HEAD")
    return;

  if (boundary.empty()) {
    int64_t start = ranges.ranges.empty() ? 0 : ranges.ranges[0].start;
    if (sendSize > 0)
      w.sendFile(fd, start, static_cast<size_t>(sendSize));
    return;
  }
  bool first = true;
  for (const ByteRange& br : ranges.ranges) {
    if (!w.write(partHeader(boundary, first, br, size, type)) ||
        !w.sendFile(fd, br.start, static_cast<size_t>(br.length)))
      return;
    first = false;
  }
  w.write("\r\n--" + boundary + "--\r\n");
}

// Letters, digits and the characters a URL path may hold unescaped.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
  case '-':
  case '_':
  case '.':
  case '~':
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '@':
    return true;
  default:
    return false;
  }
}

std::string pathEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A ":" before the first "/" would make the link read as a URL scheme ("x:y").
  if (name.substr(0, name.find('/')).find(':') != std::string_view::npos)
    out = "./";
  for (unsigned char c : name) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct ListedEntry {
  std::string name;
  bool isDir;
};

// Takes ownership of dirFd. Entries whose directory record does not say their kind are
// examined with lstat, so a symbolic link to a directory is listed unmarked, like any link.
base::Result<std::vector<ListedEntry>> readEntries(int dirFd, const std::string& path) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    int err = errno;
    ::close(dirFd);
    return base::Error{base::sysErrorText("fdopendir", path, err)};
  }
  std::vector<ListedEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err != 0)
        return base::Error{base::sysErrorText("readdirent", path, err)};
      return entries;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..")
      continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), isDir});
  }
}

void listDirectory(http::ResponseWriter& w, const http::Request& r, const Fd& dirFd,
                   const struct stat& st, const std::string& path) {
  if (checkIfModifiedSince(r, st) == Cond::False)
    return writeNotModified(w);
  setLastModified(w, st);
  // The listing reads through its own descriptor so that the caller's stays valid to close.
  int own = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  base::Result<std::vector<ListedEntry>> entries =
      base::Error{base::sysErrorText("fcntl", path, errno)};
  if (own >= 0)
    entries = readEntries(own, path);
  if (!entries) {
    base::logLine("http: error reading directory: " + entries.error().text);
    return http::plainError(w, 500, kDirectoryError);
  }
  std::sort(entries->begin(), entries->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (ListedEntry& e : entries.value()) {
    if (e.isDir)
      e.name += '/';
    body += "<a href=\"";
    body += pathEscape(e.name);
    body += "\">";
    body += http::htmlEscape(e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  if (r.method != "HEAD")
    w.write(body);
}

} // namespace

void serveStatic(http::ResponseWriter& w, const http::Request& r, const std::string& root) {
  const std::string& p = r.path;
  if (endsWith(p, "/index.html"))
    return localRedirect(w, r, "./");
  const std::string name = cleanName(p);
  if (name.find('\0') != std::string::npos)
    return http::plainError(w, 500, kInternal);

  std::string path = joinRoot(root, name);
  Fd f = openEntry(path);
  if (!f)
    return answerOpenFailure(w, errno, path);
  struct stat st;
  if (::fstat(f.get(), &st) != 0)
    return answerExamineFailure(w, errno);

  const bool slashEnd = !p.empty() && p.back() == '/';
  if (S_ISDIR(st.st_mode) && !slashEnd)
    return localRedirect(w, r, lastSegment(p) + "/");
  if (!S_ISDIR(st.st_mode) && slashEnd)
    return localRedirect(w, r, "../" + lastSegment(p));

  std::string fileName = lastSegment(name);
  if (S_ISDIR(st.st_mode)) {
    std::string indexPath = path + "/index.html";
    Fd index = openEntry(indexPath);
    struct stat ist;
    if (!index || ::fstat(index.get(), &ist) != 0 || !S_ISREG(ist.st_mode))
      return listDirectory(w, r, f, st, path);
    f = std::move(index);
    st = ist;
    fileName = "index.html";
  }
  // FIFOs, devices and sockets are not content: reading them could wait for ever or never end.
  if (!S_ISREG(st.st_mode))
    return http::plainError(w, 404, kNotFound);
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  serveContent(w, r, f.get(), fileName, st);
}

} // namespace staticfiles
