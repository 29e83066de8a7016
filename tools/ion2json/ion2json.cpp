// ion2json [FILE]: converts an Ion stream (binary or text) to one JSON text per top-level
// value, each followed by a line feed, with the gateway's own reader, decoder and renderer.
// Failures go to standard error with the gateway's log texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "convert/convert.h"
#include "ion/input.h"
#include "ion/reader.h"

namespace {

constexpr char kUsage[] = "Usage: ion2json [FILE]\n"
                          "Converts each top-level Ion value of FILE (standard input when FILE\n"
                          "is absent or -) to one line of JSON on standard output.\n";

int usageError(const char* what, std::string_view arg) {
  std::fprintf(stderr, "ion2json: %s: %.*s\n%s", what, static_cast<int>(arg.size()), arg.data(),
               kUsage);
  return 2;
}

// Converts the whole stream. Returns the exit status: 0 when it ended cleanly, 1 after a
// decode failure (which ends the run, since the reader cannot go on after one).
int convertStream(int fd, const std::string& path, bool flushEach) {
  ion::FdInput input(fd, path);
  std::unique_ptr<ion::Reader> reader = ion::newReader(input);
  convert::ValueDecoder decoder(*reader);
  convert::DecodedValue data; // reused, so its buffers are allocated once
  for (;;) {
    base::Status s = decoder.decodeNext(data);
    if (!s.ok()) {
      if (s.error().text == "ion: no input to decode")
        return 0;
      std::fflush(stdout);
      std::fprintf(stderr, "Error decoding Ion data: %s\n", s.error().text.c_str());
      return 1;
    }
    base::Result<std::string> json = convert::renderJson(data);
    if (!json.ok()) {
      std::fflush(stdout);
      std::fprintf(stderr, "Error converting to JSON: %s\n", json.error().text.c_str());
      continue;
    }
    std::fwrite(json->data(), 1, json->size(), stdout);
    std::fputc('\n', stdout); // not appended to the message, which has no room to spare
    if (flushEach)
      std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!endOfOptions && arg == "--") {
      endOfOptions = true;
      continue;
    }
    if (!endOfOptions && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!endOfOptions && arg.size() > 1 && arg[0] == '-')
      return usageError("unknown option", arg);
    if (file)
      return usageError("too many arguments", arg);
    file = argv[i];
  }

  int fd = 0;
  std::string path = "/dev/stdin";
  if (file && std::string_view(file) != "-") {
    path = file;
    fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "%s\n", base::sysErrorText("open", path, errno).c_str());
      return 1;
    }
  }
  // A live stream (pipe, device, socket) shows each value at once; a regular file is
  // converted as fast as the output buffer allows.
  struct stat st;
  bool flushEach = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  int status = convertStream(fd, path, flushEach);
  std::fflush(stdout);
  if (fd != 0)
    close(fd);
  return status;
}
