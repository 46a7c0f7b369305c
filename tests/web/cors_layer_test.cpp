// The CORS layer's headers on answers whose handler set headers of its own.
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <vector>

#include "web/cors_layer.hpp"

namespace corvid {
namespace {

namespace http = boost::beast::http;

// Returns one entry per header line, in order, so a test sees whether a header was added or
// replaced; looking a field up by name would show one line only.
std::vector<std::string> values(const http::fields& fields, http::field name) {
  std::vector<std::string> found;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it)
    found.emplace_back(it->value());
  return found;
}

TEST(CorsLayer, VaryGoesNextToTheHandlersOwnAndTheOriginIsAlwaysAny) {
  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::vary, "accept-encoding");
  response.set(http::field::access_control_allow_origin, "https://one.example");
  // Vary may be repeated, so the handler's line stays and a second joins it.
  // Access-Control-Allow-Origin must have a single value, since browsers refuse an answer with
  // two, so "*" replaces the handler's.
  cors::add_headers(response);
  EXPECT_EQ(values(response, http::field::vary),
            (std::vector<std::string>{
                "accept-encoding",
                "origin, access-control-request-method, access-control-request-headers"}));
  EXPECT_EQ(values(response, http::field::access_control_allow_origin),
            std::vector<std::string>{"*"});
}

}  // namespace
}  // namespace corvid
