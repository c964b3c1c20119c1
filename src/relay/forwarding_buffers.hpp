// Where a forwarding direction holds the bytes it has read and not yet
// written: a copy buffer borrowed from its event loop's pool, or a kernel
// pipe that splice(2) fills and drains. Neither is held by an idle pair.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/asio.hpp"

namespace relay {

// The most bytes a direction holds read by copy and not yet written.
inline constexpr std::size_t copyBufferBytes = 16 * 1024;

// The kernel pipe of a splicing direction; closed when it goes.
class KernelPipe {
 public:
  KernelPipe() = default;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe() { close(); }

  // Does nothing when it is open already.
  error_code open();
  void close();
  // Takes over a pipe handed over by another process.
  void adopt(int readEnd, int writeEnd);
  bool isOpen() const { return readEnd_ >= 0; }
  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

// Copy buffers of one event loop. Every pair of a loop runs on its one
// thread, so taking and returning need no lock. Living in the loop's
// io_context, it outlasts every pair (and coroutine frame) of that loop.
class BufferPool : public asio::execution_context::service {
 public:
  using Buffer = std::unique_ptr<unsigned char[]>;
  static inline asio::execution_context::id id;

  explicit BufferPool(asio::execution_context& context) : service(context) {}

  // copyBufferBytes long.
  Buffer take();
  void give(Buffer buffer);

 private:
  void shutdown() override {}
  std::vector<Buffer> free_;
};

}  // namespace relay
