// Errors as values: a message, the system error code beneath it (if any), and
// the error it wraps, so callers can both print it and ask what went wrong.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

class Error {
 public:
  // No error.
  Error() = default;

  explicit Error(std::string message, boost::system::error_code code = {});

  // The platform's error, with its own message text.
  static Error fromCode(const boost::system::error_code& code);

  // prefix + this error's message; the cause stays reachable through cause().
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  explicit operator bool() const { return state_ != nullptr; }

  const std::string& message() const;
  // The code of this error or of the innermost error that has one.
  boost::system::error_code code() const;
  const Error* cause() const;

  bool isTimeout() const;

 private:
  struct State {
    std::string message;
    boost::system::error_code code;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace relay
