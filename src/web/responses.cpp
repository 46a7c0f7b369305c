/*
 * Builds the HTTP answers: a builder sets status, headers and body, then passes the message to
 * finish, which adds what the answers share and settles length and keep-alive. Two builders bypass
 * finish: preflight gets its message from the CORS layer, and unreadable has no request to mirror.
 * The page and image bodies are spans over memory owned elsewhere, while the text and login bodies
 * own their strings.
 */
#include "web/responses.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>

#include "web/cors_layer.hpp"

namespace corvid::responses {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// On the page and the login form: no other site may frame them (a click on its bait would
// land on a button of ours), and neither tells another site where its visitor came from.
void add_framing_headers(http::fields& fields) {
  // Browsers that know frame-ancestors follow it and ignore X-Frame-Options, which covers older
  // ones.
  fields.set(http::field::x_frame_options, "DENY");
  fields.set("Content-Security-Policy", "frame-ancestors 'none'");
  fields.set("Referrer-Policy", "no-referrer");
}

// The last step of a builder: the body must be in place by now, because the length is computed
// from it.
template <class Body>
http::message_generator finish(const HttpRequest& request, http::response<Body>&& response) {
  add_shared_headers(response);
  response.keep_alive(request.keep_alive());
  // Sets Content-Length from the body, so it has to come before the HEAD branch drops that body.
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    // Moves only the header part into a bodiless message. For a 5000-byte image, HEAD still
    // announces 5000 and sends none of them.
    http::response<http::empty_body> head(std::move(response.base()));
    return head;
  }
  // A named rvalue reference is an lvalue, so the move is needed to hand the message over without
  // a copy.
  return std::move(response);
}

}  // namespace

void add_shared_headers(http::fields& fields) {
  cors::add_headers(fields);
  // Keeps browsers from guessing a type other than the declared Content-Type.
  fields.set("X-Content-Type-Options", "nosniff");
}

http::message_generator page(const HttpRequest& request, std::string_view document) {
  http::response<http::span_body<const char>> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  add_framing_headers(response);
  response.body() = {document.data(), document.size()};
  return finish(request, std::move(response));
}

http::message_generator image(const HttpRequest& request, const TaskImage& image,
                              ImageCaching caching) {
  // The bytes are shared with the image cache; the caller keeps them alive until written.
  http::response<http::span_body<const char>> response{http::status::ok, request.version()};
  response.set(http::field::content_type, image.content_type);
  // 31536000 seconds are 365 days, and `immutable` spares revalidation on reload. This relies on
  // the image behind a URL never changing.
  response.set(http::field::cache_control, caching == ImageCaching::shared
                                               ? "public, max-age=31536000, immutable"
                                               : "private, max-age=31536000, immutable");
  response.body() = {reinterpret_cast<const char*>(image.bytes->data()), image.bytes->size()};
  return finish(request, std::move(response));
}

http::message_generator text(const HttpRequest& request, http::status status, std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, kPlainText);
  response.body() = std::move(body);
  return finish(request, std::move(response));
}

http::message_generator empty(const HttpRequest& request, http::status status) {
  return finish(request, http::response<http::empty_body>{status, request.version()});
}

http::message_generator method_not_allowed(const HttpRequest& request, std::string_view allow) {
  http::response<http::empty_body> response{http::status::method_not_allowed, request.version()};
  response.set(http::field::allow, allow);
  return finish(request, std::move(response));
}

http::message_generator see_other(const HttpRequest& request, std::string_view location,
                                  std::string_view set_cookie) {
  http::response<http::empty_body> response{http::status::see_other, request.version()};
  response.set(http::field::location, location);
  add_framing_headers(response);
  // An answer that carries a cookie must not be stored by a cache and replayed; a plain redirect
  // gets neither header.
  if (!set_cookie.empty()) {
    response.set(http::field::set_cookie, set_cookie);
    response.set(http::field::cache_control, "no-store");
  }
  return finish(request, std::move(response));
}

http::message_generator login_form(const HttpRequest& request, http::status status,
                                   std::string document,
                                   std::optional<std::chrono::seconds> retry_after) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  add_framing_headers(response);
  // Sent as a bare count, so 90 seconds become "90"; without a value the header is left out.
  if (retry_after)
    response.set(http::field::retry_after, std::to_string(retry_after->count()));
  response.body() = std::move(document);
  return finish(request, std::move(response));
}

http::message_generator preflight(const HttpRequest& request) {
  auto response = cors::preflight(request.version(), request.keep_alive());
  // Version and keep-alive were already given to the CORS builder, so only this header is added
  // here.
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

http::message_generator unreadable(http::status status, std::string_view body) {
  // 11 is Beast's notation for HTTP/1.1, fixed here because no parsed request supplies a version.
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, kPlainText);
  add_shared_headers(response);
  // After a failed read the start of the next request is unknown, so the connection cannot be
  // reused.
  response.keep_alive(false);
  response.body() = std::string(body);
  response.prepare_payload();
  return response;
}

}  // namespace corvid::responses
