#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/task_image.hpp"

namespace corvid {

// Requests are small (the routes take no body); the body is read only to keep the connection
// in step when a client sends one anyway.
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Builders of every HTTP answer the server gives. Each one passes through the CORS layer and
// says `X-Content-Type-Options: nosniff`, mirrors the request's version and keep-alive, and
// for HEAD keeps the headers (with the length of the body a GET would get) but sends no body.
// The page, the login form and the redirects between them also forbid framing by any site and
// send no referrer.
namespace responses {

// The CORS headers and nosniff, which every answer carries (the WebSocket upgrade included).
void add_shared_headers(boost::beast::http::fields& fields);

// Who may keep an image answer for a year: any cache, or (behind an access password) only the
// browser that asked, never a shared proxy in between.
enum class ImageCaching { shared, private_only };

boost::beast::http::message_generator page(const HttpRequest& request, std::string_view document);
// Refers to image.bytes, which must stay alive until the answer has been written.
boost::beast::http::message_generator image(const HttpRequest& request, const TaskImage& image,
                                            ImageCaching caching);
boost::beast::http::message_generator text(const HttpRequest& request,
                                           boost::beast::http::status status, std::string body);
boost::beast::http::message_generator empty(const HttpRequest& request,
                                            boost::beast::http::status status);
// 405 on a known path, `allow` listing the methods it takes.
boost::beast::http::message_generator method_not_allowed(const HttpRequest& request,
                                                         std::string_view allow = "GET,HEAD");
// 303 to `location` with an empty body; `set_cookie`, when not empty, is sent as a cookie.
boost::beast::http::message_generator see_other(const HttpRequest& request,
                                                std::string_view location,
                                                std::string_view set_cookie = {});
// The login form (or its answer to an attempt); never cached. `retry_after` is sent as the
// whole seconds to wait before the next attempt.
boost::beast::http::message_generator login_form(
    const HttpRequest& request, boost::beast::http::status status, std::string document,
    std::optional<std::chrono::seconds> retry_after = std::nullopt);
boost::beast::http::message_generator preflight(const HttpRequest& request);
// For a request that could not be read: the connection is closed after it.
boost::beast::http::message_generator unreadable(boost::beast::http::status status,
                                                 std::string_view body);

}  // namespace responses

}  // namespace corvid
