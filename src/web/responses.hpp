#pragma once

#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>

#include "web/http_types.hpp"
#include "web/task_image.hpp"

namespace corvid {

// Builders of every HTTP answer the server gives. Each one passes through the CORS layer,
// mirrors the request's version and keep-alive, and for HEAD keeps the headers (with the
// length of the body a GET would get) but sends no body.
namespace responses {

boost::beast::http::message_generator page(const HttpRequest& request, std::string_view document);
// Refers to image.bytes, which must stay alive until the answer has been written.
boost::beast::http::message_generator image(const HttpRequest& request, const TaskImage& image);
boost::beast::http::message_generator text(const HttpRequest& request,
                                           boost::beast::http::status status, std::string body);
boost::beast::http::message_generator empty(const HttpRequest& request,
                                            boost::beast::http::status status);
// 405 on a known path: `allow` "GET,HEAD".
boost::beast::http::message_generator method_not_allowed(const HttpRequest& request);
boost::beast::http::message_generator preflight(const HttpRequest& request);
// For a request that could not be read: the connection is closed after it.
boost::beast::http::message_generator unreadable(boost::beast::http::status status,
                                                 std::string_view body);

}  // namespace responses

}  // namespace corvid
