/*
 * Opens the listening socket and runs an HttpSession coroutine for each connection it takes on.
 * bind comes first and returns a shared_ptr, which run needs because pending handlers keep the
 * server alive through shared_from_this. After a success accept_next starts the next accept
 * itself; after a failure retry_accept_after does so through the timer. The sessions share one
 * ServerContext.
 */
#include "web/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/console.hpp"
#include "web/http_session.hpp"

namespace corvid {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, std::uint16_t port, std::shared_ptr<AppState> state,
    std::string_view page, std::shared_ptr<ConversionPool> conversions) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return std::unexpected(ec.message());
  // Takes effect only when set before bind; it lets a restarted server reuse the port while old
  // connections linger in TIME_WAIT.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec)
    return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  return std::make_shared<HttpServer>(io, std::move(acceptor), std::move(state), page,
                                      std::move(conversions));
}

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor,
                       std::shared_ptr<AppState> state, std::string_view page,
                       std::shared_ptr<ConversionPool> conversions)
    : io_(io),
      acceptor_(std::move(acceptor)),
      context_(std::make_shared<ServerContext>(std::move(state), page, std::move(conversions))),
      retry_timer_(io) {}

std::uint16_t HttpServer::local_port() const {
  // When bind was given port 0, this is the port the system picked.
  return acceptor_.local_endpoint().port();
}

void HttpServer::run() {
  accept_next();
}

void HttpServer::accept_next() {
  // The accepted socket gets its own strand, so its handlers never overlap even when several
  // threads run io_.
  acceptor_.async_accept(
      asio::make_strand(io_),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) {
          self->serve(std::move(socket));
        } else if (ec == asio::error::operation_aborted) {
          return;  // the acceptor was closed
        } else {
          self->retry_accept_after(ec);
          return;
        }
        self->accept_next();
      });
}

void HttpServer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec)
    return;  // already gone
  std::optional<ConnectionCounts::Slot> slot = connections_->try_open(peer.address());
  if (!slot)
    return;  // the socket closes here
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<HttpSession>(boost::beast::tcp_stream(std::move(socket)),
                                               context_, std::move(*slot));
  // The session starts on its socket's strand; the pointer captured below keeps it, and the slot
  // it holds, alive until run ends.
  const auto executor = session->executor();
  // A connection that fails in an unexpected way (out of memory) is simply dropped.
  asio::co_spawn(
      executor, [session]() { return session->run(); }, [](std::exception_ptr) {});
}

void HttpServer::retry_accept_after(const boost::system::error_code& error) {
  const auto now = std::chrono::steady_clock::now();
  // With a pause of 100 ms and an interval of 1 s, a lasting failure is logged on about one retry
  // in ten.
  if (!last_error_logged_ || now - *last_error_logged_ >= kAcceptErrorLogInterval) {
    last_error_logged_ = now;
    console::print_error_line("接受连接失败: ", error.message());
  }
  retry_timer_.expires_after(kAcceptRetryPause);
  retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code wait_error) {
    if (wait_error != asio::error::operation_aborted)
      self->accept_next();
  });
}

}  // namespace corvid
