#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

// Daemons started by the binary under test become children of this process
// when their starter exits, so tests can wait for them and read their status.
int main(int argc, char** argv) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::umask(022);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
