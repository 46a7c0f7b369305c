#pragma once

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string_view>

#include "web/http_types.hpp"

namespace corvid {

struct UpgradeRefusal {
  boost::beast::http::status status;
  std::string_view body;  // plain text
};

// The checks a GET or HEAD on /ws passes before it is upgraded, in the order a client sees
// them: method, connection, upgrade, key, version, then whether the connection can be taken
// over at all (only HTTP/1.1 can), and last the origin. nullopt: upgrade it.
std::optional<UpgradeRefusal> check_upgrade(const HttpRequest& request);

// Whether a browser's Origin header names the same authority (host and port, ASCII case
// ignored, default ports by scheme) as the Host header the request was sent to. A page on
// another site must not be able to drive this server through a visitor's browser.
bool is_same_origin(std::string_view origin, std::string_view host);

}  // namespace corvid
