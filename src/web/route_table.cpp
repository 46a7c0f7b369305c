#include "web/route_table.hpp"

namespace corvid {

RouteMatch match_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/")
    return {RouteKind::page, {}};
  if (path == "/ws")
    return {RouteKind::websocket, {}};
  constexpr std::string_view kImagePrefix = "/api/task_image/";
  if (path.starts_with(kImagePrefix)) {
    const std::string_view segment = path.substr(kImagePrefix.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) {
      return {RouteKind::task_image, segment};
    }
  }
  return {};
}

}  // namespace corvid
