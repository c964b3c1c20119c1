#include <gtest/gtest.h>

#include <csignal>

#include "http/http.hpp"

int main(int argc, char** argv) {
  // libcurl is set up once, before any thread, as the program does.
  if (relay::http::globalInit()) return 1;
  // The test servers write to sockets the client may already have closed.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
