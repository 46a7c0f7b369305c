/*
 * Decides whether a request may become a WebSocket and whether a POST comes from the server's own
 * pages, and prepares the handshake. Both decisions rest on is_same_origin, which splits the two
 * authorities, fills in default ports and compares them. For an upgrade the order matters:
 * check_upgrade judges the request as it was sent, and the client's key must be kept for
 * websocket_accept before conform_to_library_handshake rewrites the headers, since that can
 * replace the key.
 */
#include "web/upgrade_check.hpp"

#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "core/base64.hpp"

namespace corvid {

namespace http = boost::beast::http;

namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII stay as
// they are.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // empty: not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it is none of these.
std::optional<Authority> split_authority(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    // The brackets stay with the host, so the colons of the address are not taken for the one
    // before the port: "[::1]:8080" gives "[::1]" and "8080".
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty())
    return std::nullopt;
  for (const char c : port) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  // "host:" is the same as "host"; leading zeros do not make another port.
  while (port.size() > 1 && port.front() == '0')
    port.remove_prefix(1);
  // Both parts are now in one spelling and can be compared as text: "Example.com:0080" gives
  // "example.com" and "80".
  return Authority{lower_ascii(host), std::string(port)};
}

}  // namespace

bool is_same_origin_post(const HttpRequest& request) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end())
    return true;
  // "null" names no authority to compare with Host. A missing Sec-Fetch-Site reads as empty text
  // and so does not pass.
  if (origin->value() == "null")
    return request["Sec-Fetch-Site"] == "same-origin";
  // A missing Host also reads as empty; split_authority rejects that, and the answer is false.
  return is_same_origin(origin->value(), request[http::field::host]);
}

bool is_same_origin(std::string_view origin, std::string_view host) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos)
    return false;  // also "null"
  // The scheme only supplies the default port. It is not compared, because a Host header carries
  // none.
  const std::string scheme = lower_ascii(origin.substr(0, scheme_end));
  std::string default_port;
  if (scheme == "http" || scheme == "ws") {
    default_port = "80";
  } else if (scheme == "https" || scheme == "wss") {
    default_port = "443";
  } else {
    return false;
  }
  std::string_view origin_authority = origin.substr(scheme_end + 3);
  // An origin is no more than scheme, host and port. Without this test a path or user name would
  // become part of the host text.
  if (origin_authority.find_first_of("/?#@") != std::string_view::npos)
    return false;
  auto from = split_authority(origin_authority);
  auto to = split_authority(host);
  if (!from || !to)
    return false;
  if (from->port.empty())
    from->port = default_port;
  // A Host header without a port was sent to the default port of the page's own scheme.
  if (to->port.empty())
    to->port = default_port;
  return from->host == to->host && from->port == to->port;
}

std::string websocket_accept(std::string_view key) {
  namespace sha = boost::beast::detail;
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha::sha1_context context;
  sha::init(context);
  sha::update(context, key.data(), key.size());
  sha::update(context, kGuid.data(), kGuid.size());
  std::uint8_t digest[sha::sha1_context::digest_size];
  sha::finish(context, digest);
  // The 20 bytes of the digest become 28 Base64 characters, the last of them padding.
  return base64_encode(std::span<const std::uint8_t>(digest));
}

void conform_to_library_handshake(HttpRequest& request) {
  namespace websocket = boost::beast::websocket;
  // set replaces the whole field, so "keep-alive, Upgrade" becomes the single token "upgrade".
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  if (request.find(http::field::host) == request.end())
    request.set(http::field::host, "localhost");
  if (request[http::field::sec_websocket_key].size() >
      websocket::detail::sec_ws_key_type::static_capacity) {
    // Only the library's own accept value depends on it, and that one is replaced.
    request.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  }
}

std::optional<UpgradeRefusal> check_upgrade(const HttpRequest& request) {
  namespace beast = boost::beast;
  if (request.method() != http::verb::get) {
    return UpgradeRefusal{http::status::method_not_allowed, "Request method must be `GET`"};
  }
  // Searched for anywhere in the value, so "keep-alive, Upgrade" passes. A missing header reads as
  // empty and is refused.
  if (lower_ascii(request[http::field::connection]).find("upgrade") == std::string::npos) {
    return UpgradeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
  }
  if (!beast::iequals(request[http::field::upgrade], "websocket")) {
    return UpgradeRefusal{http::status::bad_request,
                          "`Upgrade` header did not include 'websocket'"};
  }
  // Only the presence of the key is checked; websocket_accept takes one of any length.
  if (request.find(http::field::sec_websocket_key) == request.end()) {
    return UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return UpgradeRefusal{http::status::bad_request,
                          "`Sec-WebSocket-Version` header did not include '13'"};
  }
  // Beast writes the version as major * 10 + minor, so HTTP/1.1 is 11.
  if (request.version() != 11) {
    return UpgradeRefusal{
        http::status::upgrade_required,
        "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  // A client that sends no Origin passes. Once there is one, a Host must be present and match it;
  // "null" is refused here, whatever Sec-Fetch-Site says, unlike for a POST.
  if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    const auto host = request.find(http::field::host);
    if (host == request.end() || !is_same_origin(origin->value(), host->value())) {
      return UpgradeRefusal{http::status::forbidden,
                            "Cross-origin WebSocket request refused: the Origin header does "
                            "not match the Host header"};
    }
  }
  return std::nullopt;
}

}  // namespace corvid
