#pragma once

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/responses.hpp"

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

// Whether a POST (a login or a log-out) may come from the page that sent it: it has no Origin
// header (no browser's form post), or an Origin of the same authority as its Host. A page that
// sends no referrer makes its browser send "Origin: null" with its own posts; such a post
// passes only when the browser also says it is same-origin (Sec-Fetch-Site, which no script
// can set), since a sandboxed frame of another site sends "null" too.
bool is_same_origin_post(const HttpRequest& request);

// The sec-websocket-accept value for a client key (RFC 6455): Base64 of the SHA-1 of the key
// followed by the fixed GUID. Any key, of any length.
std::string websocket_accept(std::string_view key);

// check_upgrade decides what is upgraded, but the WebSocket library runs its own, stricter
// checks when it answers the handshake (a Host header, "upgrade" as a token of Connection, a
// key of at most 24 characters) and would refuse some requests that passed. This rewrites a
// passed request so that the library's checks hold; the accept value must then come from
// websocket_accept of the key as it was sent.
void conform_to_library_handshake(HttpRequest& request);

}  // namespace corvid
