/*
 * Checks how the command line is examined and how an environment variable falls back to a default.
 * Each table case gives the arguments, the expected outcome, the text produced and, for help and
 * errors, the exit status. Help flags may use one or two dashes and may carry an "=value". Parsing
 * stops at the first argument that is not a flag, such as "serial" or a lone "-", and after "--",
 * so a later "-x" is never examined. An unknown flag is reported by its bare name and sets status
 * 2. Three dashes, or a name that begins with '=', is bad syntax.
 */
#include "main/cli.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Outcome = app::CommandLine::Outcome;

TEST(CommandLine, Table) {
  const std::string usage = "Usage of ./ionrelay:\n";
  struct Case {
    // The loop below puts "./ionrelay" in front, so the usage text expected here names that
    // program.
    std::vector<const char*> args; // after the program name
    Outcome outcome;
    std::string output;
    int status;
  } cases[] = {
      {{}, Outcome::kStart, "", 0},
      {{"serial"}, Outcome::kStart, "", 0},
      {{"serial", "-x"}, Outcome::kStart, "", 0},
      {{"-", "-x"}, Outcome::kStart, "", 0},
      {{"--", "-x"}, Outcome::kStart, "", 0},
      {{"-h"}, Outcome::kHelp, usage, 0},
      {{"--h"}, Outcome::kHelp, usage, 0},
      {{"-help"}, Outcome::kHelp, usage, 0},
      {{"--help"}, Outcome::kHelp, usage, 0},
      {{"-help=yes"}, Outcome::kHelp, usage, 0},
      {{"--h=", "-x"}, Outcome::kHelp, usage, 0},
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x\n" + usage, 2},
      {{"--port=80"}, Outcome::kError, "flag provided but not defined: -port\n" + usage, 2},
      {{"-v", "-h"}, Outcome::kError, "flag provided but not defined: -v\n" + usage, 2},
      {{"-H"}, Outcome::kError, "flag provided but not defined: -H\n" + usage, 2},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x\n" + usage, 2},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x\n" + usage, 2},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x\n" + usage, 2},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"./ionrelay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto got = app::examineCommandLine(static_cast<int>(argv.size()), argv.data());
    // Cases have no names, so a failure is labelled by its first argument, or "(none)" when there
    // are none.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.outcome, c.outcome) << label;
    EXPECT_EQ(got.output, c.output) << label;
    // Start cases are not checked for an exit status.
    if (c.outcome != Outcome::kStart) {
      EXPECT_EQ(got.exitStatus, c.status) << label;
    }
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  const char* argv[] = {"/usr/local/bin/ionrelay", "-h"};
  EXPECT_EQ(app::examineCommandLine(2, argv).output, "Usage of /usr/local/bin/ionrelay:\n");
}

TEST(EnvOrDefault, AnEmptyVariableCountsAsSet) {
  unsetenv("IONRELAY_TEST_VAR");
  EXPECT_EQ(app::envOrDefault("IONRELAY_TEST_VAR", "8000"), "8000");
  setenv("IONRELAY_TEST_VAR", "", 1);
  EXPECT_EQ(app::envOrDefault("IONRELAY_TEST_VAR", "8000"), "");
  setenv("IONRELAY_TEST_VAR", " 80 ", 1);
  EXPECT_EQ(app::envOrDefault("IONRELAY_TEST_VAR", "8000"), " 80 ") << "used unchanged";
  // Unset again so that later tests in the same process see the variable absent.
  unsetenv("IONRELAY_TEST_VAR");
}

} // namespace
