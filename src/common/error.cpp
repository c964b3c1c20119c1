/*
 * Keeps each error as an immutable shared state, so copying an Error shares one allocation; a null
 * state means no error, and wrap links a new state to a copy of the old one.
 */
#include "common/error.hpp"

#include <boost/asio/error.hpp>

namespace relay {

Error::Error(std::string message, boost::system::error_code code)
    : state_(std::make_shared<const State>(State{std::move(message), code, nullptr})) {}

Error Error::fromCode(const boost::system::error_code& code) {
  if (!code) return {};
  return Error(code.message(), code);
}

Error Error::wrap(std::string_view prefix) const {
  Error outer;
  if (!state_) return outer;
  outer.state_ = std::make_shared<const State>(
      State{std::string(prefix) + message(), {}, std::make_shared<const Error>(*this)});
  return outer;
}

const std::string& Error::message() const {
  static const std::string none;
  return state_ ? state_->message : none;
}

boost::system::error_code Error::code() const {
  // The outermost code wins. wrap stores an empty code of its own, so a timeout wrapped twice is
  // found two causes further in.
  for (const Error* e = this; e && e->state_; e = e->cause()) {
    if (e->state_->code) return e->state_->code;
  }
  return {};
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

bool Error::isTimeout() const { return code() == boost::asio::error::timed_out; }

}  // namespace relay
