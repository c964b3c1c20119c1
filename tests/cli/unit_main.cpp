#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

// "--linger" makes this binary a live process of the same program for the
// tests that tell this program's processes from others.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--linger") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
