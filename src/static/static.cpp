// The static file handler's dispatch: maps the request path into the root, redirects to
// canonical paths, opens the entry and hands it to the listing or the file sender.
#include "static/static.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "static/answers.h"
#include "static/content.h"
#include "static/listing.h"
#include "static/mapping.h"

namespace staticfiles {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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
// for ever; regular files ignore the flag, so it is left set. The
// descriptor is the answer's (it closes it), so that a file body can outlive the handler
// without a duplicate.
int openEntry(http::ResponseWriter& w, const std::string& path) {
  return w.openFile(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

// A request for a directory (its path ends in "/") is nearly always for the directory's index
// page, so "<dir>/index.html" is opened straight away: the walk below opens, examines and
// closes the directory first, which costs as much as the rest of a small answer. The shortcut
// answers only when the walk would come to the same file: the index is a regular file (which
// also shows that the path is a directory), and the directory may be read, as the walk's open
// of it requires. Otherwise (no index, the index not a regular file, a directory that may be
// searched but not read) the walk decides as before; a descriptor opened here stays the
// answer's and is closed with it.
int openIndexFirst(http::ResponseWriter& w, const std::string& dir, struct stat& st) {
  int index = openEntry(w, dir + "/index.html");
  if (index < 0 || ::fstat(index, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK, AT_EACCESS) != 0)
    return -1;
  return index;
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
  const bool slashEnd = !p.empty() && p.back() == '/';
  struct stat st;
  if (slashEnd) {
    if (int index = openIndexFirst(w, path, st); index >= 0)
      return serveContent(w, r, index, "index.html", st);
  }
  int f = openEntry(w, path);
  if (f < 0)
    return answerOpenFailure(w, errno, path);
  if (::fstat(f, &st) != 0)
    return answerExamineFailure(w, errno);

  if (S_ISDIR(st.st_mode) && !slashEnd)
    return localRedirect(w, r, lastSegment(p) + "/");
  if (!S_ISDIR(st.st_mode) && slashEnd)
    return localRedirect(w, r, "../" + lastSegment(p));

  std::string fileName = lastSegment(name);
  if (S_ISDIR(st.st_mode)) {
    std::string indexPath = path + "/index.html";
    int index = openEntry(w, indexPath);
    struct stat ist;
    if (index < 0 || ::fstat(index, &ist) != 0 || !S_ISREG(ist.st_mode))
      return listDirectory(w, r, f, st, path);
    f = index;
    st = ist;
    fileName = "index.html";
  }
  // FIFOs, devices and sockets are not content: reading them could wait for ever or never end.
  if (!S_ISREG(st.st_mode))
    return http::plainError(w, 404, kNotFound);
  // O_NONBLOCK stays set: reads and sendfile from a regular file ignore it, and clearing it
  // would cost two system calls per answer.
  serveContent(w, r, f, fileName, st);
}

} // namespace staticfiles
