#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "web/server_context.hpp"

namespace corvid {

// One HTTP connection: reads requests (keep-alive), answers each through the routes and the
// CORS layer, and hands a WebSocket upgrade over to a WebSession.
class HttpSession {
 public:
  static constexpr std::size_t kHeaderLimit = 16 * 1024;
  static constexpr std::size_t kBodyLimit = 1024 * 1024;
  // A connection that has not sent a complete request within this time is closed.
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // How long, and how much, the rest of a refused request is read before closing.
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

  HttpSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerContext> context);

  boost::asio::awaitable<void> run();
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  boost::asio::awaitable<void> close_after_refusal();

  boost::beast::tcp_stream stream_;
  std::shared_ptr<ServerContext> context_;
};

}  // namespace corvid
