// The ion2json tool as a user runs it: standard input or a file, messages on standard output,
// the gateway's failure lines on standard error, and its exit statuses.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "e2e/process.h"

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Ion2Json : public ::testing::Test {
protected:
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the tool with args (already quoted as needed) and stdin bytes.
  Result run(const std::string& args, const std::string& input = "") {
    std::string in = file("stdin", input);
    std::string cmd = std::string(IONRELAY_BINARY_DIR) + "/bin/ion2json " + args + " <'" + in +
                      "' >'" + tmp_.file("out") + "' 2>'" + tmp_.file("err") + "'";
    int raw = std::system(cmd.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(tmp_.file("out")),
                  slurp(tmp_.file("err"))};
  }

  e2e::TempDir tmp_;
};

TEST_F(Ion2Json, ConvertsStandardInputAndSkipsValuesThatCannotBeRendered) {
  for (const char* args : {"", "-"}) {
    Result r = run(args, "1 nan {b: 2, a: \"x\"} [] 'sym'");
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, "1\n{\"a\":\"x\",\"b\":2}\nnull\n{\"Text\":\"sym\",\"LocalSID\":-1,"
                     "\"Source\":null}\n")
        << args;
    EXPECT_EQ(r.err, "Error converting to JSON: json: unsupported value: NaN\n") << args;
  }
}

TEST_F(Ion2Json, ReadsABinaryFile) {
  std::string path = file("in.10n", std::string("\xE0\x01\x00\xEA\x21\x05\xB2\x2F\x11", 9));
  Result r = run("'" + path + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "5\n[null,true]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Ion2Json, DecodeFailureEndsTheRunWithStatusOne) {
  Result r = run("", "1 [2, 3");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err.rfind("Error decoding Ion data: ion: unexpected end of input (offset ", 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// ion2json and the gateway once disagreed on the same bytes: ion2json stopped at a value that
// passes a bound, while the gateway skipped it and went on. Both now go through the same loop.
TEST_F(Ion2Json, ValueSkippedByABoundAgreesWithTheGateway) {
  Result r = run("", "1 1d2000000000 7");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n7\n");
  EXPECT_EQ(r.err, "Error decoding Ion data: ion: decimal with 1 digits and exponent 2000000000 "
                   "expands to more than 4096 digits\n");
}

// After a malformed value the conversion resumes, as in the gateway: text at the next line,
// binary at the next version marker; the status still says that a value failed.
TEST_F(Ion2Json, ResumesAfterAMalformedValue) {
  Result text = run("", "{seq:1}\n{seq:2,v:[1,2}\n{seq:3}\n");
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "{\"seq\":1}\n{\"seq\":3}\n");
  EXPECT_EQ(text.err, "Error decoding Ion data: ion: unexpected rune '}' (offset 21)\n"
                      "Resynchronised the Ion stream at offset 23 after skipping 15 bytes\n");
  std::string path = file("in.10n", std::string("\xE0\x01\x00\xEA\x21\x01\xB3\x21\x01\xF0"
                                                "\xE0\x01\x00\xEA\x21\x03",
                                                16));
  Result binary = run("'" + path + "'");
  EXPECT_EQ(binary.status, 1);
  EXPECT_EQ(binary.out, "1\n3\n");
  EXPECT_EQ(binary.err, "Error decoding Ion data: ion: invalid tag byte 0xF0 (offset 9)\n"
                        "Resynchronised the Ion stream at offset 10 after skipping 4 bytes\n");
}

// Messages are gathered into blocks before they are written: a failure line must still come
// after the messages before it and before those after it, on one descriptor too, and a run
// whose output spans several blocks loses no byte at a block's edge or at the end.
TEST_F(Ion2Json, OutputBlocksKeepTheOrderOfMessagesAndFailures) {
  std::string in = file("stdin", "1\n[2\n3\n");
  std::string both = tmp_.file("both");
  std::string cmd =
      std::string(IONRELAY_BINARY_DIR) + "/bin/ion2json <'" + in + "' >'" + both + "' 2>&1";
  int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
  EXPECT_EQ(slurp(both), "1\nError decoding Ion data: ion: unexpected rune '3' (offset 5)\n"
                         "Resynchronised the Ion stream at offset 5 after skipping 3 bytes\n"
                         "3\n");

  std::string many, want;
  for (int i = 0; i < 30000; ++i) {
    std::string s = "\"" + std::string(static_cast<size_t>(i % 13), 'x') + std::to_string(i) + "\"";
    many += s + "\n";
    want += s + "\n";
  }
  Result r = run("", many);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(r.out.size(), 3 * 64 * 1024u);
  EXPECT_TRUE(r.out == want) << r.out.size() << " bytes, wanted " << want.size();
  EXPECT_EQ(r.err, "");
}

TEST_F(Ion2Json, EmptyInputIsACleanEnd) {
  Result r = run("", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Ion2Json, CommandLine) {
  struct Case {
    std::string args;
    int status;
    std::string outPrefix;
    std::string errPrefix;
  };
  std::string missing = tmp_.file("missing.ion");
  const Case cases[] = {
      {"-h", 0, "Usage: ion2json [FILE]\n", ""},
      {"--help", 0, "Usage: ion2json [FILE]\n", ""},
      {"-x", 2, "", "ion2json: unknown option: -x\nUsage: ion2json [FILE]\n"},
      {"--verbose", 2, "", "ion2json: unknown option: --verbose\nUsage: ion2json [FILE]\n"},
      {"a b", 2, "", "ion2json: too many arguments: b\nUsage: ion2json [FILE]\n"},
      {"'" + missing + "'", 1, "", "open " + missing + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args, "1");
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.substr(0, c.outPrefix.size()), c.outPrefix) << c.args;
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix) << c.args;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
}

} // namespace
