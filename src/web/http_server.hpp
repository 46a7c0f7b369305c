// web: the network side, above the engine.
//
// It owns the listening socket (this file) with its count of connections per address
// (connection_counts), HTTP sessions and their routes (http_session, route_table, responses,
// cors_layer, host_rule, access_gate and the login), WebSocket sessions (web_session), the
// handlers of page messages, one engine call each (client_message_dispatch), task images and
// thumbnails with their caches (failed_thumbnails: those that could not be made), and the built
// page linked in as bytes (page_document). src/README.md follows one message through it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "web/connection_counts.hpp"
#include "web/server_context.hpp"

namespace corvid {

// The listening socket and its accept loop; every connection runs on its own strand.
// A connection from an address that already has ConnectionCounts::kMaxPerAddress open is
// closed as soon as it is accepted.
//
// An accept that fails (out of file descriptors, most often) is retried after a pause:
// retried at once, a pending connection the process cannot take would make the loop spin on
// the same error and keep a core busy. The failure is logged at most once per interval.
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
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
  static constexpr std::chrono::seconds kAcceptErrorLogInterval{1};

  void accept_next();
  // Runs an HttpSession on an accepted connection, or closes it when its address has too many.
  void serve(boost::asio::ip::tcp::socket socket);
  // Logs (at most once per interval) and accepts again after the pause.
  void retry_accept_after(const boost::system::error_code& error);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<ConnectionCounts> connections_ = std::make_shared<ConnectionCounts>();
  // Only one accept or retry is pending at a time, so these need no lock.
  boost::asio::steady_timer retry_timer_;
  std::optional<std::chrono::steady_clock::time_point> last_error_logged_;
};

}  // namespace corvid
