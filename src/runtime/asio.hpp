// The Asio names the relay core uses everywhere.
#pragma once

#include <boost/asio.hpp>

namespace relay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// Completion token for coroutines that want errors back as values.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace relay
