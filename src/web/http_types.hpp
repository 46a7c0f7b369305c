#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvid {

// Requests are small (the routes take no body); the body is read only to keep the connection
// in step when a client sends one anyway.
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

}  // namespace corvid
