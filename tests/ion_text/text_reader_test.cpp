#include <gtest/gtest.h>

#include "ion_text/dump.h"

namespace {
TEST(TextReader, Smoke) {
  EXPECT_EQ(iontest::dumpText("1 2 [a, 'b', \"c\"]"), "");
}
} // namespace
