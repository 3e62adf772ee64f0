#pragma once
// Short, lower-case texts for network errors, as they end up after "network Error : ".

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

#include "base/text.hpp"

namespace zud::mqtt {

inline std::string NetErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  if (ec == boost::beast::error::timeout || ec == boost::asio::error::timed_out) {
    return "i/o timeout";
  }
  return LowerFirst(ec.message());
}

}  // namespace zud::mqtt
