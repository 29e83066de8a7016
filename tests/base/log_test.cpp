#include "base/queue.h"

#include <gtest/gtest.h>

TEST(Log, Placeholder) { base::Queue<int> q(1); EXPECT_TRUE(q.offer(1)); }
