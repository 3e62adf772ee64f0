#pragma once
// Runs a transport step over an in-memory stream whose peer sends fixed bytes: what a proxy or
// broker would send, arriving in reads of a chosen size, then the end of the connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <optional>
#include <string_view>

namespace zud::fuzz {

using MemoryStream = boost::beast::test::stream;

// A connected pair: `local` is what the code under test uses, `remote` plays the peer.
struct MemoryPair {
  explicit MemoryPair(boost::asio::io_context& io) : local(io), remote(io) {
    local.connect(remote);
  }
  // Sends bytes as the peer and then ends the connection; reads see at most `readSize` bytes
  // at a time (0: no limit).
  void PeerSends(std::string_view bytes, std::size_t readSize) {
    if (readSize > 0) local.read_size(readSize);
    if (!bytes.empty()) boost::asio::write(remote, boost::asio::buffer(bytes.data(), bytes.size()));
    remote.close();
  }
  MemoryStream local;
  MemoryStream remote;
};

// Runs the awaitable to its end on io and returns its result.
template <class T>
T RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  io.restart();
  return std::move(*out);
}

}  // namespace zud::fuzz
