#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <iostream>

#include "support/private_network.hpp"

int main(int argc, char** argv) {
  // Daemons started by the binary under test become children of this process
  // when their starter exits, so tests can wait for them and read their status.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::umask(022);
  // A server started without a public address tries to detect one: in a
  // network of its own that fails at once instead of asking the outside.
  if (auto why = relay::test::enterLoopbackOnlyNetwork()) {
    std::cerr << "warning: no private network (" << *why
              << "); tests that would reach beyond loopback are skipped\n";
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
