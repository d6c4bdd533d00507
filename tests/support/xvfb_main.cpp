// main() for test binaries that need X: one private Xvfb for the whole binary.
#include <gtest/gtest.h>

#include "support/xvfb.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  veltrun::test::Xvfb xvfb;
  return RUN_ALL_TESTS();
}
