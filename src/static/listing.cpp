#include "static/listing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/syserror.h"
#include "http/html.h"
#include "static/answers.h"
#include "static/preconditions.h"

namespace staticfiles {
namespace {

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

} // namespace

void listDirectory(http::ResponseWriter& w, const http::Request& r, int dirFd,
                   const struct stat& st, const std::string& path) {
  if (notModifiedSince(r, st))
    return writeNotModified(w);
  setLastModified(w, st);
  // The listing reads through a descriptor of its own, which it closes: the answer's own,
  // taken back from it (the listing's body does not need the directory); a duplicate only
  // when the descriptor is not the answer's.
  int own = w.releaseFile(dirFd) ? dirFd : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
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

} // namespace staticfiles
