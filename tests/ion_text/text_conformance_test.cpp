// Runs the reader over the public Ion conformance files in text form: every good file must
// read to a clean end, every bad file must fail. Files named in kKeptBytes are bad only
// because they hold bytes that are not valid UTF-8; this reader keeps such bytes as they
// stand (the converter replaces them), so it reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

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

const fs::path kRoot = fs::path(IONRELAY_SHARED_DIR) / "ion-tests" / "iontestdata";

const std::set<std::string> kKeptBytes = {};

TEST(TextConformance, GoodFilesReadToACleanEnd) {
  auto files = ionFiles(kRoot / "good");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    EXPECT_EQ(iontest::failureOf(slurp(f)), "") << f;
  }
}

TEST(TextConformance, BadFilesFail) {
  auto files = ionFiles(kRoot / "bad");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    if (kKeptBytes.count(f.filename().string()))
      continue;
    EXPECT_NE(iontest::failureOf(slurp(f)), "") << f << ": " << iontest::dumpText(slurp(f));
  }
}

} // namespace
