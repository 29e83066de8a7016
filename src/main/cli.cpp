#include "main/cli.h"

#include <cstdlib>
#include <string_view>

namespace app {

CommandLine examineCommandLine(int argc, const char* const* argv) {
  std::string usage = std::string("Usage of ") + (argc > 0 && argv[0] ? argv[0] : "") + ":\n";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-')
      break; // the first non-option argument ends the options; "-" is such an argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty())
        break; // "--" ends the options
    }
    if (name[0] == '-' || name[0] == '=')
      return {CommandLine::Outcome::kError,
              "bad flag syntax: " + std::string(arg) + "\n" + usage, 2};
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help")
      return {CommandLine::Outcome::kHelp, usage, 0};
    return {CommandLine::Outcome::kError,
            "flag provided but not defined: -" + std::string(name) + "\n" + usage, 2};
  }
  return {};
}

std::string envOrDefault(const char* key, const std::string& defaultValue) {
  // getenv tells an absent variable (null) from an empty one ("").
  const char* value = std::getenv(key);
  return value ? std::string(value) : defaultValue;
}

} // namespace app
