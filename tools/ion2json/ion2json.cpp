// ion2json [FILE]: converts an Ion stream (binary or text) to one JSON text per top-level
// value, each followed by a line feed, with the gateway's own conversion loop
// (convert::StreamConverter). Failures go to standard error with the gateway's log texts,
// every one of them (the gateway rate-limits its decode failures; this tool does not).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "convert/stream.h"
#include "ion/input.h"

namespace {

constexpr char kUsage[] = "Usage: ion2json [FILE]\n"
                          "Converts each top-level Ion value of FILE (standard input when FILE\n"
                          "is absent or -) to one line of JSON on standard output.\n";

int usageError(const char* what, std::string_view arg) {
  std::fprintf(stderr, "ion2json: %s: %.*s\n%s", what, static_cast<int>(arg.size()), arg.data(),
               kUsage);
  return 2;
}

// Standard output for the messages, gathered into blocks of 64 KiB and written with write(2):
// a line costs one copy, where stdio's fwrite and fputc spent more on their calls than on the
// bytes. Like stdio, a failed write loses its block and the run goes on (a closed pipe still
// ends the process by SIGPIPE).
class Output {
public:
  static constexpr size_t kBlock = 64 * 1024;

  Output() { buffer_.reserve(kBlock + 4096); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Adds text and a line feed; the block goes out once it is full.
  void line(std::string_view text) {
    buffer_.append(text);
    buffer_.push_back('\n');
    if (buffer_.size() >= kBlock)
      flush();
  }

  void flush() {
    (void)base::writeAll(1, buffer_); // a failure loses the block, as said above
    buffer_.clear();
  }

private:
  std::string buffer_;
};

// Converts the whole stream with the gateway's own conversion loop: after a decoding failure
// it resumes where the gateway would (the next version marker, or the next line of text) and
// says so on standard error. Returns the exit status: 0 when every value decoded, 1 when any
// failed to decode or a read failed. Values that cannot be rendered are logged and skipped, as
// the gateway does, and do not change the status.
int convertStream(int fd, const std::string& path, bool flushEach) {
  ion::FdInput input(fd, path);
  convert::StreamConverter converter(input);
  int status = 0;
  Output out;
  auto logLine = [&out](std::string_view prefix, const std::string& text) {
    out.flush(); // the values before the failure come first
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), text.c_str());
  };
  // One step for the whole stream: its message's room is reused from value to value.
  convert::Step step;
  for (;;) {
    converter.next(step);
    if (step.decodeFailure())
      status = 1;
    using Kind = convert::Step::Kind;
    switch (step.kind) {
    case Kind::kMessage:
      out.line(step.message);
      if (flushEach)
        out.flush();
      break;
    case Kind::kRenderFailed:
      logLine(convert::kRenderFailurePrefix, step.failure.text);
      break;
    case Kind::kSkipped:
    case Kind::kFailed:
    case Kind::kReadFailed:
      logLine(convert::kDecodeFailurePrefix, step.failure.text);
      break;
    case Kind::kResumed:
      logLine("", convert::resumeLine(step.offset, step.skipped));
      break;
    case Kind::kEnd:
      break;
    }
    if (step.finished()) {
      out.flush();
      return status;
    }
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
  if (fd != 0)
    close(fd);
  return status;
}
