// A ./public-like tree in a fresh temporary directory, with a file outside it that no request
// may ever reach. Shared by the handler tests and the tests through the real server.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace statictest {

inline constexpr char kOutsideSecret[] = "OUTSIDE-SECRET-BYTES";
// A modification time with a fraction, so that whole-second cutting is exercised.
inline constexpr time_t kMtime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
inline constexpr char kMtimeText[] = "Tue, 14 Nov 2023 22:13:20 GMT";

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void setMtime(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

struct Tree {
  std::string dir;  // the temporary directory
  std::string root; // dir + "/public"

  Tree() {
    char tmpl[] = "/tmp/ionrelay-static-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755); // readable by the unprivileged user of the 403 test
    root = dir + "/public";
    namespace fs = std::filesystem;
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/list/sub");
    fs::create_directories(root + "/sniff");
    fs::create_directories(root + "/a b");
    writeFile(dir + "/secret.txt", kOutsideSecret);
    writeFile(dir + "/x", kOutsideSecret);
    writeFile(root + "/index.html", "<!doctype html><title>ionrelay</title>\n");
    writeFile(root + "/app.js", "console.log('hi');\n");
    writeFile(root + "/ten.txt", "0123456789");
    writeFile(root + "/empty.txt", "");
    writeFile(root + "/STYLE.CSS", "body{}\n");
    writeFile(root + "/data.bin", std::string_view("\0abc", 4));
    writeFile(root + "/notes", "plain ascii text\n");
    writeFile(root + "/page", " \n\t<!DOCTYPE HTML><html></html>");
    writeFile(root + "/x", "inside x\n");
    writeFile(root + "/a b/c d.txt", "spaced\n");
    writeFile(root + "/sub/index.html", "<p>sub index</p>\n");
    writeFile(root + "/sub/other.txt", "other\n");
    writeFile(root + "/list/b.txt", "b\n");
    writeFile(root + "/list/a b.txt", "ab\n");
    writeFile(root + "/list/x:y", "xy\n");
    writeFile(root + "/list/<i>&.txt", "i\n");
    writeFile(root + "/list/.hidden", "h\n");
    writeFile(root + "/list/\xC3\xA9t\xC3\xA9?#%.txt", "e\n");
    ::symlink("sub", (root + "/list/zlink").c_str());
    ::symlink("ten.txt", (root + "/linked.txt").c_str());
    ::symlink("../secret.txt", (root + "/uplink.txt").c_str());
    ::mkfifo((root + "/fifo").c_str(), 0644);
    // Directories whose index.html is no page: a directory, a FIFO. And one with a page that
    // may be searched for but not listed (no read permission), which is refused as a whole.
    fs::create_directories(root + "/idxdir/index.html");
    fs::create_directories(root + "/idxfifo");
    ::mkfifo((root + "/idxfifo/index.html").c_str(), 0644);
    fs::create_directories(root + "/sealed");
    writeFile(root + "/sealed/index.html", "<p>sealed</p>\n");
    ::chmod((root + "/sealed").c_str(), 0311);
    writeFile(root + "/private.txt", "private\n");
    ::chmod((root + "/private.txt").c_str(), 0600);
    for (const char* f : {"/ten.txt", "/app.js", "/empty.txt", "/list", "/notes"})
      setMtime(root + f, kMtime, 500000000);
    setMtime(root + "/data.bin", 0, 0); // the Unix epoch: "modification time unknown"
  }
  ~Tree() {
    std::error_code ec;
    ::chmod((root + "/sealed").c_str(), 0755); // so that an unprivileged owner can remove it
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace statictest
