#pragma once

#include <boost/beast/http/message_generator.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace corvid {

// `login` and `logout` exist only while an access password is set; without one they are
// answered like any unknown path.
enum class RouteKind {
  page,
  login,
  logout,
  websocket,
  task_image,
  task_thumb,
  task_ref,
  task_ref_thumb,
  none
};

// Which route a request target names. Matching is exact on the path (the query is not part
// of it): no trailing-slash variants and no prefixes. For the image and thumbnail routes
// `segment` is the raw, still percent-encoded {id}, one non-empty path segment. The reference
// routes, /api/task_ref/{id}/{n} and /api/task_ref_thumb/{id}/{n}, take a second segment: the
// index n from 0, decimal digits without a leading zero (other forms are no route).
struct RouteMatch {
  RouteKind kind = RouteKind::none;
  std::string_view segment;
  std::size_t index = 0;
};

RouteMatch match_route(std::string_view target);

// What a route gives a request: an answer, with whatever its body refers to (an image's
// bytes, shared with a cache) kept until the answer is written; or, for the WebSocket route,
// the connection handed to a WebSocket session.
struct RouteAnswer {
  std::optional<boost::beast::http::message_generator> response;
  std::shared_ptr<const void> body_owner;
  bool upgrade = false;
};

// Whether the target's path is under /api/ (known route or not): refused without a session.
bool is_api_path(std::string_view target);

}  // namespace corvid
