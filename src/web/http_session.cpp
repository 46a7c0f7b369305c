#include "web/http_session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/access/host_rule.hpp"
#include "web/access/login_page.hpp"
#include "web/image_routes.hpp"
#include "web/responses.hpp"
#include "web/route_table.hpp"
#include "web/upgrade_check.hpp"
#include "web/url_text.hpp"
#include "web/web_session.hpp"

namespace corvid {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLoginRequiredText = "需要登录：请先在 /login 输入访问密码";

// The 403 of a login or log-out posted from another origin.
http::message_generator cross_origin_refusal(const HttpRequest& request, std::string_view what) {
  return responses::text(request, http::status::forbidden,
                         "Cross-origin " + std::string(what) +
                             " refused: the Origin header does not match the Host header");
}

// The answer to a request that could not be read, or nullopt when the connection simply
// ended (closed, reset, timed out or cut off in the middle of a request).
std::optional<http::message_generator> unreadable_refusal(const boost::system::error_code& error) {
  if (error == http::error::header_limit) {
    return responses::unreadable(http::status::request_header_fields_too_large,
                                 "Request Header Fields Too Large");
  }
  if (error == http::error::body_limit)
    return responses::unreadable(http::status::payload_too_large, "Payload Too Large");
  if (error != http::error::end_of_stream && error != beast::error::timeout &&
      error != asio::error::eof && error != asio::error::connection_reset &&
      error != http::error::partial_message) {
    return responses::unreadable(http::status::bad_request, "Bad Request");
  }
  return std::nullopt;
}

RouteAnswer answered(http::message_generator response) {
  RouteAnswer answer;
  answer.response = std::move(response);
  return answer;
}

}  // namespace

// Every Host header must pass the host rule. A request without one is no browser's (a
// rebinding page always sends its own name), so it is served.
std::optional<std::string> HttpSession::refuse_host(const HttpRequest& request) const {
  for (const auto& field : request) {
    if (field.name() != http::field::host)
      continue;
    auto refusal = host_refusal(field.value(), context_->machine_names,
                                context_->access.password_configured());
    if (refusal)
      return refusal;
  }
  return std::nullopt;
}

// The client may still be sending the request we refused; closing with its bytes unread would
// reset the connection and could destroy our answer before the client has read it. So the
// sending side is shut first and the rest is read and dropped, for a short while at most.
asio::awaitable<void> HttpSession::close_after_refusal() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [read_error, size] = co_await stream_.async_read_some(asio::buffer(sink), kNoThrow);
    if (read_error)
      break;
    drained += size;
  }
  stream_.close();
}

responses::ImageCaching HttpSession::image_caching() const {
  return context_->access.password_configured() ? responses::ImageCaching::private_only
                                                : responses::ImageCaching::shared;
}

HttpSession::HttpSession(beast::tcp_stream stream, std::shared_ptr<ServerContext> context,
                         ConnectionCounts::Slot slot)
    : stream_(std::move(stream)), context_(std::move(context)), slot_(std::move(slot)) {}

std::optional<http::message_generator> HttpSession::refusal_without_session(
    const HttpRequest& request, RouteKind kind, bool get_or_head) {
  const bool page = kind == RouteKind::page && get_or_head;
  const bool guarded = page || kind == RouteKind::websocket || is_api_path(request.target());
  if (!guarded || context_->access.admits(request))
    return std::nullopt;
  if (page)
    return responses::see_other(request, "/login");
  return responses::text(request, http::status::unauthorized, std::string(kLoginRequiredText));
}

http::message_generator HttpSession::answer_login(const HttpRequest& request) {
  if (request.method() == http::verb::get || request.method() == http::verb::head) {
    // A page whose session ended with a restart comes here saying so; nothing of the query is
    // shown, it only picks the notice.
    const std::string_view target = request.target();
    const auto query = target.find('?');
    const bool restarted =
        query != std::string_view::npos && target.substr(query + 1) == kRestartedQuery;
    return responses::login_form(request, http::status::ok,
                                 login_page_document(restarted ? kRestartedText : ""));
  }
  if (request.method() != http::verb::post)
    return responses::method_not_allowed(request, "GET,HEAD,POST");
  // Every answer allows any origin to read it, so without this a page on another site could
  // try passwords from its visitors' browsers and read which one was right.
  if (!is_same_origin_post(request))
    return cross_origin_refusal(request, "login");

  boost::system::error_code ec;
  const auto peer = stream_.socket().remote_endpoint(ec);
  // Without a peer address (the connection is already gone) the attempt counts for "".
  const std::string client_address = ec ? std::string() : peer.address().to_string();
  // A body without the field is an attempt with a wrong password.
  const std::string password = form_field(request.body(), "password").value_or(std::string());
  auto outcome = context_->access.log_in(client_address, password);
  if (auto* opened = std::get_if<AccessGate::Opened>(&outcome)) {
    const std::string cookie = std::string(AccessGate::kCookieName) + "=" + opened->token +
                               "; HttpOnly; SameSite=Strict; Path=/";
    return responses::see_other(request, "/", cookie);
  }
  if (std::holds_alternative<AccessGate::WrongPassword>(outcome)) {
    return responses::login_form(request, http::status::unauthorized,
                                 login_page_document(kWrongPasswordText));
  }
  if (auto* limited = std::get_if<AccessGate::TooManyAttempts>(&outcome)) {
    return responses::login_form(
        request, http::status::too_many_requests,
        login_page_document(limited->everyone ? std::string(kLoginPausedText)
                                              : too_many_attempts_text(limited->retry_after)),
        limited->retry_after);
  }
  return responses::text(request, http::status::service_unavailable,
                         "无法创建会话: " + std::get<AccessGate::NoSession>(outcome).reason);
}

http::message_generator HttpSession::answer_logout(const HttpRequest& request) {
  if (request.method() != http::verb::post)
    return responses::method_not_allowed(request, "POST");
  // Another site must not be able to log its visitors out either.
  if (!is_same_origin_post(request))
    return cross_origin_refusal(request, "logout");
  context_->access.log_out(request);
  return responses::see_other(
      request, "/login",
      std::string(AccessGate::kCookieName) + "=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
}

asio::awaitable<std::expected<HttpRequest, HttpSession::ReadEnd>> HttpSession::read_request(
    beast::flat_buffer& buffer, bool first) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  if (first)
    stream_.expires_after(context_->first_request_deadline);
  else
    stream_.expires_after(kRequestTimeout);
  auto [read_error, read_size] = co_await http::async_read(stream_, buffer, parser, kNoThrow);
  if (!read_error)
    co_return parser.release();
  std::optional<http::message_generator> refusal = unreadable_refusal(read_error);
  if (!refusal)
    co_return std::unexpected(ReadEnd::ended);
  stream_.expires_after(kRequestTimeout);
  (void)co_await beast::async_write(stream_, std::move(*refusal), kNoThrow);
  co_await close_after_refusal();
  co_return std::unexpected(ReadEnd::refused);
}

RouteMatch HttpSession::route_of(const HttpRequest& request) const {
  RouteMatch route = match_route(request.target());
  if ((route.kind == RouteKind::login || route.kind == RouteKind::logout) &&
      !context_->access.password_configured()) {
    route.kind = RouteKind::none;
  }
  return route;
}

std::optional<RouteAnswer> HttpSession::answer_at_once(HttpRequest& request,
                                                       const RouteMatch& route) {
  const bool get_or_head =
      request.method() == http::verb::get || request.method() == http::verb::head;
  if (auto refusal = refuse_host(request)) {
    // Nothing more is taken from a connection that named a foreign host.
    request.keep_alive(false);
    return answered(responses::text(request, http::status::forbidden, std::move(*refusal)));
  }
  if (request.method() == http::verb::options)
    return answered(responses::preflight(request));
  if (route.kind == RouteKind::login)
    return answered(answer_login(request));
  if (route.kind == RouteKind::logout)
    return answered(answer_logout(request));
  if (auto refusal = refusal_without_session(request, route.kind, get_or_head))
    return answered(std::move(*refusal));
  if (route.kind == RouteKind::none)
    return answered(responses::empty(request, http::status::not_found));
  if (!get_or_head)
    return answered(responses::method_not_allowed(request));
  if (route.kind == RouteKind::page)
    return answered(responses::page(request, context_->page));
  if (route.kind == RouteKind::websocket) {
    if (auto refusal = check_upgrade(request))
      return answered(responses::text(request, refusal->status, std::string(refusal->body)));
    RouteAnswer upgrade;
    upgrade.upgrade = true;
    return upgrade;
  }
  return std::nullopt;  // an image route
}

asio::awaitable<void> HttpSession::run() {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    auto reading = read_request(buffer, first);
    std::expected<HttpRequest, ReadEnd> read = co_await std::move(reading);
    if (!read && read.error() == ReadEnd::refused)
      co_return;  // the refusal closed the connection
    if (!read)
      break;
    HttpRequest& request = *read;
    const RouteMatch route = route_of(request);
    std::optional<RouteAnswer> answer = answer_at_once(request, route);
    if (!answer) {
      auto answering = answer_image_route(context_, request, route, image_caching());
      answer = co_await std::move(answering);
    }

    if (answer->upgrade) {
      auto session = std::make_shared<WebSession>(std::move(stream_), context_);
      // The page's connection lasts no longer than its login session.
      if (auto digest = context_->access.session_of(request))
        context_->access.watch(*digest, session);
      co_await session->run(request);
      co_return;
    }
    const bool keep_alive = answer->response->keep_alive();
    stream_.expires_after(kRequestTimeout);
    auto [write_error, written] =
        co_await beast::async_write(stream_, std::move(*answer->response), kNoThrow);
    if (write_error || !keep_alive)
      break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace corvid
