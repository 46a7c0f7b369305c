#include "web/http_server.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace corvid {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, std::uint16_t port, std::shared_ptr<AppState> state,
    std::string_view page) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  return std::make_shared<HttpServer>(io, std::move(acceptor), std::move(state), page);
}

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor,
                       std::shared_ptr<AppState> state, std::string_view page)
    : io_(io), acceptor_(std::move(acceptor)), state_(std::move(state)), page_(page) {}

std::uint16_t HttpServer::local_port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::run() { accept_next(); }

// Until the routes exist every request is answered with an empty 404.
void HttpServer::accept_next() {
  acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](
                                                     boost::system::error_code ec, tcp::socket s) {
    if (!ec) {
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      asio::async_write(*socket, asio::buffer(kAnswer.data(), kAnswer.size()),
                        [socket](boost::system::error_code, std::size_t) {});
    }
    self->accept_next();
  });
}

}  // namespace corvid
