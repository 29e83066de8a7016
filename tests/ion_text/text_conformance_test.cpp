// Runs the reader over the public Ion conformance files in text form: every good file must
// read to a clean end, every bad file must fail, except the good files listed in
// kGoodButRefused, which this reader refuses on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "ion_text/dump.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> ionFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".ion")
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path kRoot = fs::path(IONRELAY_ION_TESTS_DIR);

// Good files that fail here by design, with the start of their failure text.
const std::map<std::string, std::string> kGoodButRefused = {
    // UTF-16 and UTF-32 text: Ion text is UTF-8, and the sensor stream is read as such.
    {"utf16.ion", "ion: unexpected rune '\\x00' (offset 0)"},
    {"utf32.ion", "ion: unexpected rune '\\x00' (offset 0)"},
    // A decimal coefficient of more digits than the gateway's bound.
    {"subfieldVarInt.ion", "ion: syntax error: number of more than 4096 digits"},
    // An import of 2147483636 symbols: beyond the symbol table's bound.
    {"subfieldVarUInt32bit.ion", "ion: symbol table too large: more than 2147483647 symbols"},
};

TEST(TextConformance, GoodFilesReadToACleanEnd) {
  auto files = ionFiles(kRoot / "good");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string failure = iontest::failureOf(slurp(f));
    auto refused = kGoodButRefused.find(f.filename().string());
    if (refused != kGoodButRefused.end())
      EXPECT_EQ(failure.rfind(refused->second, 0), 0u) << f << ": " << failure;
    else
      EXPECT_EQ(failure, "") << f;
  }
}

TEST(TextConformance, BadFilesFail) {
  auto files = ionFiles(kRoot / "bad");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    EXPECT_NE(iontest::failureOf(slurp(f)), "") << f << ": " << iontest::dumpText(slurp(f));
  }
}

} // namespace
