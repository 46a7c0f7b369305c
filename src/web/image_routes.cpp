#include "web/image_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "web/task_image.hpp"
#include "web/task_reference.hpp"
#include "web/task_thumbnail.hpp"
#include "web/url_text.hpp"

namespace corvid {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Reading and decoding an image runs on the blocking pool; the connection's strand only waits.
// A plain function rather than a lambda: its arguments are kept in the coroutine frame.
asio::awaitable<std::optional<TaskImage>> load_image_off_network(std::shared_ptr<AppState> state,
                                                                 std::shared_ptr<ImageCache> cache,
                                                                 std::string id) {
  co_return load_task_image(*state, *cache, id);
}

asio::awaitable<std::optional<TaskImage>> load_reference_off_network(
    std::shared_ptr<AppState> state, std::string id, std::size_t index) {
  co_return load_task_reference(*state, id, index);
}

// The image the route names, for the task `id` (decoded).
asio::awaitable<std::optional<TaskImage>> load_route_image(std::shared_ptr<ServerContext> context,
                                                           RouteMatch route, std::string id) {
  std::optional<TaskImage> image;
  if (route.kind == RouteKind::task_thumb) {
    auto loading = load_task_thumbnail(context, std::move(id));
    image = co_await std::move(loading);
  } else if (route.kind == RouteKind::task_ref_thumb) {
    auto loading = load_reference_thumbnail(context, std::move(id), route.index);
    image = co_await std::move(loading);
  } else if (route.kind == RouteKind::task_ref) {
    auto loading = load_reference_off_network(context->state, std::move(id), route.index);
    auto loaded = asio::co_spawn(context->blocking_pool, std::move(loading), asio::use_awaitable);
    image = co_await std::move(loaded);
  } else {
    // Named before the co_await: g++ 12 coroutines (src/README.md).
    auto loading = load_image_off_network(context->state, context->images, std::move(id));
    auto loaded = asio::co_spawn(context->blocking_pool, std::move(loading), asio::use_awaitable);
    image = co_await std::move(loaded);
  }
  co_return image;
}

RouteAnswer answered(http::message_generator response,
                     std::shared_ptr<const void> body_owner = nullptr) {
  RouteAnswer answer;
  answer.response = std::move(response);
  answer.body_owner = std::move(body_owner);
  return answer;
}

RouteAnswer not_found(const HttpRequest& request) {
  return answered(responses::text(request, http::status::not_found, "not found"));
}

}  // namespace

asio::awaitable<RouteAnswer> answer_image_route(std::shared_ptr<ServerContext> context,
                                                const HttpRequest& request, RouteMatch route,
                                                responses::ImageCaching caching) {
  auto id = percent_decode_segment(route.segment);
  if (!id) {
    co_return answered(
        responses::text(request, http::status::bad_request,
                        "Invalid URL: the task id is not valid UTF-8 once percent-decoded"));
  }
  // Unknown ids and tasks without an image are answered here, without the store. (The store
  // alone knows a task's references: those routes ask it on the blocking pool.)
  if ((route.kind == RouteKind::task_image || route.kind == RouteKind::task_thumb) &&
      !context->state->registry.holds_image(*id)) {
    co_return not_found(request);
  }
  auto loading = load_route_image(context, route, std::move(*id));
  std::optional<TaskImage> image = co_await std::move(loading);
  if (!image)
    co_return not_found(request);
  co_return answered(responses::image(request, *image, caching), image->bytes);
}

}  // namespace corvid
