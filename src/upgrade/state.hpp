// The encoding of a relay's state on its way to the process taking over:
// numbers as 8 little-endian bytes, texts as their length and their bytes.
// A reader that runs past the end, or meets a text longer than what is
// left, fails and stays failed, so a decoder checks once at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay::upgrade {

class StateWriter {
 public:
  void number(std::uint64_t value);
  void signedNumber(std::int64_t value) { number(static_cast<std::uint64_t>(value)); }
  void text(std::string_view value);
  std::size_t size() const { return out_.size(); }
  std::string take();

 private:
  std::string out_;
};

class StateReader {
 public:
  explicit StateReader(std::string_view in) : in_(in) {}
  std::uint64_t number();
  std::int64_t signedNumber() { return static_cast<std::int64_t>(number()); }
  std::string text();
  bool failed() const { return failed_; }
  bool atEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
  bool failed_ = false;
};

}  // namespace relay::upgrade
