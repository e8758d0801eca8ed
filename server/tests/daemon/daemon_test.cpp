#include <gtest/gtest.h>
TEST(Daemon, Placeholder) {}
