/*
 * Turns numbers and texts into one byte string and back, the reader consuming its view from the
 * front in the order the writer appended.
 */
#include "upgrade/state.hpp"

#include <utility>

namespace relay::upgrade {

void StateWriter::number(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void StateWriter::text(std::string_view value) {
  number(value.size());
  out_.append(value);
}

std::string StateWriter::take() { return std::exchange(out_, {}); }

std::uint64_t StateReader::number() {
  if (failed_ || in_.size() < 8) {
    failed_ = true;
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Goes through unsigned char, since a negative char would sign-extend and set all the higher
    // bits.
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
  }
  in_.remove_prefix(8);
  return value;
}

std::string StateReader::text() {
  const std::uint64_t size = number();
  // remove_prefix below must not pass the view's end, so a longer length fails here first.
  if (failed_ || size > in_.size()) {
    failed_ = true;
    return {};
  }
  std::string value(in_.substr(0, size));
  in_.remove_prefix(size);
  return value;
}

}  // namespace relay::upgrade
