#pragma once

#include <string_view>

namespace corvid {

enum class RouteKind { page, websocket, task_image, task_thumb, none };

// Which route a request target names. Matching is exact on the path (the query is not part
// of it): no trailing-slash variants and no prefixes. For the image and thumbnail routes
// `segment` is the raw, still percent-encoded {id}, one non-empty path segment.
struct RouteMatch {
  RouteKind kind = RouteKind::none;
  std::string_view segment;
};

RouteMatch match_route(std::string_view target);

}  // namespace corvid
