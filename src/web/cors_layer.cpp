/*
 * Builds the headers that let any origin read an answer: add_headers extends an existing header
 * set, while preflight makes a whole empty 200 response.
 */
#include "web/cors_layer.hpp"

namespace corvid::cors {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
}

void add_headers(http::fields& fields) {
  // set replaces an earlier value, since browsers reject an answer that carries two allowed
  // origins.
  fields.set(http::field::access_control_allow_origin, "*");
  fields.insert(http::field::vary, kVary);
}

http::response<http::empty_body> preflight(unsigned version, bool keep_alive) {
  http::response<http::empty_body> res{http::status::ok, version};
  res.insert(http::field::vary, kVary);
  res.set(http::field::access_control_allow_methods, "*");
  res.set(http::field::access_control_allow_headers, "*");
  res.set(http::field::access_control_allow_origin, "*");
  res.keep_alive(keep_alive);
  res.content_length(0);
  return res;
}

}  // namespace corvid::cors
