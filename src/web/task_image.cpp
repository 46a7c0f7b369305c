#include "web/task_image.hpp"

#include "genapi/base64.hpp"

namespace corvid {

std::optional<TaskImage> load_task_image(AppState& state, std::string_view id) {
  std::optional<std::string> data_url;
  {
    auto store = state.store.lock();
    auto loaded = store->load_task_image(id);
    if (!loaded)
      return std::nullopt;
    data_url = std::move(*loaded);
  }
  if (!data_url)
    return std::nullopt;
  return decode_stored_image(*data_url);
}

std::optional<TaskImage> load_task_image(AppState& state, ImageCache& cache,
                                         const std::string& id) {
  if (auto cached = cache.find(id))
    return cached;
  auto image = load_task_image(state, id);
  if (image)
    cache.insert_if_task_exists(state, id, *image);
  return image;
}

std::optional<TaskImage> decode_stored_image(std::string_view data_url) {
  const auto first_comma = data_url.find(',');
  if (first_comma == std::string_view::npos)
    return std::nullopt;
  std::string_view payload = data_url.substr(first_comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = base64_decode(payload);
  if (!bytes)
    return std::nullopt;
  const std::string_view type =
      data_url.find("webp") != std::string_view::npos ? "image/webp" : "image/jpeg";
  return TaskImage{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)), type};
}

}  // namespace corvid
