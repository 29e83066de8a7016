// The command line and the settings. The program takes no options: a help request prints the
// usage line, anything else that looks like an option is an error; nothing has started yet.
#pragma once

#include <string>

namespace app {

struct CommandLine {
  enum class Outcome { kStart, kHelp, kError };
  Outcome outcome = Outcome::kStart;
  std::string output; // what goes to standard error (empty when starting)
  int exitStatus = 0; // 0 for help, 2 for an error; unused when starting
};

// Examines argv[1..argc) from left to right. A first non-option argument (or "-") ends the
// examination, and so does "--"; the rest is ignored. "-h"/"-help" (one or two dashes, with
// or without "=value") asks for help: "Usage of ARGV0:\n", status 0. Three dashes, or a dash
// directly followed by "=", is "bad flag syntax: ARG"; any other option is
// "flag provided but not defined: -NAME"; both followed by a line feed and the usage line,
// status 2.
CommandLine examineCommandLine(int argc, const char* const* argv);

// The value of environment variable key when it is present (even when empty), otherwise
// defaultValue. The value is used unchanged.
std::string envOrDefault(const char* key, const std::string& defaultValue);

} // namespace app
