#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "web/server_context.hpp"

namespace corvid {

// The listening socket and its accept loop; every connection runs on its own strand.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds 0.0.0.0:port. The error is the operating system's description. Thumbnails are made
  // on `conversions` (the pool that also converts results).
  static std::expected<std::shared_ptr<HttpServer>, std::string> bind(
      boost::asio::io_context& io, std::uint16_t port, std::shared_ptr<AppState> state,
      std::string_view page,
      std::shared_ptr<ConversionPool> conversions = std::make_shared<ConversionPool>());

  HttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<AppState> state, std::string_view page,
             std::shared_ptr<ConversionPool> conversions);

  std::uint16_t local_port() const;
  // Starts accepting; returns at once.
  void run();

 private:
  void accept_next();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ServerContext> context_;
};

}  // namespace corvid
