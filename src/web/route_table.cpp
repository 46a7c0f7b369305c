#include "web/route_table.hpp"

#include <utility>

namespace corvid {

RouteMatch match_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/")
    return {RouteKind::page, {}};
  if (path == "/ws")
    return {RouteKind::websocket, {}};
  if (path == "/login")
    return {RouteKind::login, {}};
  if (path == "/logout")
    return {RouteKind::logout, {}};
  constexpr std::pair<std::string_view, RouteKind> kTaskRoutes[] = {
      {"/api/task_image/", RouteKind::task_image},
      {"/api/task_thumb/", RouteKind::task_thumb},
  };
  for (const auto& [prefix, kind] : kTaskRoutes) {
    if (!path.starts_with(prefix))
      continue;
    const std::string_view segment = path.substr(prefix.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos)
      return {kind, segment};
  }
  return {};
}

bool is_api_path(std::string_view target) {
  return target.substr(0, target.find('?')).starts_with("/api/");
}

}  // namespace corvid
