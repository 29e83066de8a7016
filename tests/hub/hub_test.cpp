#include "hub/hub.h"

#include <gtest/gtest.h>

TEST(Hub, Placeholder) { auto h = hub::newHub(); EXPECT_TRUE(h->clients.empty()); }
