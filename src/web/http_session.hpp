#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "web/connection_counts.hpp"
#include "web/responses.hpp"
#include "web/route_table.hpp"
#include "web/server_context.hpp"

namespace corvid {

// One HTTP connection: reads requests (keep-alive), refuses those the host rule does not let
// through (web/access/host_rule.hpp), answers the others through the access gate, the routes and
// the CORS layer, and hands a WebSocket upgrade over to a WebSession.
//
// With an access password set, a request without a session goes no further than the gate:
// the page sends the browser to /login, the API and the WebSocket answer 401 (before any
// upgrade). Preflights, unknown paths and other methods answer as they do without a password.
class HttpSession {
 public:
  static constexpr std::size_t kHeaderLimit = 16 * 1024;
  static constexpr std::size_t kBodyLimit = 1024 * 1024;
  // A connection that has not sent a complete request within this time is closed; for its
  // first request, the shorter ServerContext::first_request_deadline applies, so an idle
  // connection does not hold a descriptor (and a place of its address) for long.
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // How long, and how much, the rest of a refused request is read before closing.
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

  // `slot` counts the connection for its address until the session (its WebSocket included)
  // ends.
  HttpSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerContext> context,
              ConnectionCounts::Slot slot);

  boost::asio::awaitable<void> run();
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // Why no request came: the connection ended, or its request could not be read and was
  // refused (431, 413 or 400), after which the connection is closed.
  enum class ReadEnd { ended, refused };
  // The next request of the connection, within the deadline of a first or a later one.
  boost::asio::awaitable<std::expected<HttpRequest, ReadEnd>> read_request(
      boost::beast::flat_buffer& buffer, bool first);
  // The route the request names; /login and /logout exist only behind a password.
  RouteMatch route_of(const HttpRequest& request) const;
  // The answer of the host rule, the gate and every route but the image routes, in that
  // order; nullopt for an image route (answer_image_route, which waits for the image).
  std::optional<RouteAnswer> answer_at_once(HttpRequest& request, const RouteMatch& route);
  // The host rule's refusal text for this request, if it is refused.
  std::optional<std::string> refuse_host(const HttpRequest& request) const;
  boost::asio::awaitable<void> close_after_refusal();
  // Images behind a password are private to the browser that fetched them.
  responses::ImageCaching image_caching() const;
  // The answer of the gate to a request that needs a session and has none; nullopt: pass.
  std::optional<boost::beast::http::message_generator> refusal_without_session(
      const HttpRequest& request, RouteKind kind, bool get_or_head);
  // GET/HEAD: the form; POST: one login attempt from this connection's peer address.
  boost::beast::http::message_generator answer_login(const HttpRequest& request);
  // POST only: ends the request's session, clears its cookie and sends the browser to /login.
  boost::beast::http::message_generator answer_logout(const HttpRequest& request);

  boost::beast::tcp_stream stream_;
  std::shared_ptr<ServerContext> context_;
  ConnectionCounts::Slot slot_;
};

}  // namespace corvid
