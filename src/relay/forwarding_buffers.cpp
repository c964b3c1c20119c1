#include "relay/forwarding_buffers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace relay {
namespace {

// Larger than the default 64 KiB, so that one splice moves more; the pages
// are only taken while data sits in the pipe.
constexpr int pipeCapacity = 256 * 1024;
// Copy buffers a loop keeps for reuse; beyond that they are freed.
constexpr std::size_t pooledBuffers = 32;

}  // namespace

error_code KernelPipe::open() {
  if (readEnd_ >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {errno, boost::system::system_category()};
  readEnd_ = fds[0];
  writeEnd_ = fds[1];
  ::fcntl(writeEnd_, F_SETPIPE_SZ, pipeCapacity);  // the default size also works
  return {};
}

void KernelPipe::close() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
}

void KernelPipe::adopt(int readEnd, int writeEnd) {
  close();
  readEnd_ = readEnd;
  writeEnd_ = writeEnd;
}

BufferPool::Buffer BufferPool::take() {
  if (free_.empty()) return std::make_unique_for_overwrite<unsigned char[]>(copyBufferBytes);
  Buffer buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void BufferPool::give(Buffer buffer) {
  if (buffer && free_.size() < pooledBuffers) free_.push_back(std::move(buffer));
}

}  // namespace relay
