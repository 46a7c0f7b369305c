/*
 * Maps a request target to a route by comparing its path with the fixed paths first, then with the
 * prefixes that carry an id. Nothing is decoded or copied: the returned segment is a view into the
 * target, whose characters must outlive the match.
 */
#include "web/route_table.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

namespace corvid {

namespace {

// The index segment of a reference route; nullopt unless it is a canonical decimal number.
std::optional<std::size_t> parse_index(std::string_view text) {
  // "0" passes, but "" and "07" do not, so each index has one spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  // Overflow sets the error, and trailing characters leave `end` short of the text's end.
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return index;
}

}  // namespace

RouteMatch match_route(std::string_view target) {
  // Without a '?', find gives npos and substr keeps the whole target.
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
  constexpr std::pair<std::string_view, RouteKind> kReferenceRoutes[] = {
      {"/api/task_ref/", RouteKind::task_ref},
      {"/api/task_ref_thumb/", RouteKind::task_ref_thumb},
  };
  for (const auto& [prefix, kind] : kReferenceRoutes) {
    if (!path.starts_with(prefix))
      continue;
    const std::string_view rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // "ab/2" splits into id "ab" and index 2; in "ab/2/x" the rest, "2/x", fails parse_index.
    if (slash == 0 || slash == std::string_view::npos)
      return {};
    const auto index = parse_index(rest.substr(slash + 1));
    if (!index)
      return {};
    return {kind, rest.substr(0, slash), *index};
  }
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
