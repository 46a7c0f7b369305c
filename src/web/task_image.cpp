/*
 * Turns the data URL stored for a task into decoded bytes with a content type. The cached overload
 * of load_task_image asks the image cache first and falls back to the other overload, which reads
 * the store and passes the text to decode_stored_image. The helpers for label and payload serve
 * reference images as well, so a change to them affects both.
 */
#include "web/task_image.hpp"

#include "core/base64.hpp"
#include "web/image_cache.hpp"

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
  // The task may be deleted while its image is being decoded; an unconditional insert could put
  // back what delete_task has just erased. A failure is not cached, so the next request tries
  // again.
  if (image)
    cache.insert_if_task_exists(state, id, *image);
  return image;
}

std::string_view data_url_media_type(std::string_view data_url) {
  constexpr std::string_view kScheme = "data:";
  // Without a comma the whole text is the header. "data:image/png;base64,AAAA" has the header
  // "data:image/png;base64" and gives "image/png", a view into the caller's text.
  const std::string_view header = data_url.substr(0, data_url.find(','));
  if (!header.starts_with(kScheme))
    return {};
  const std::string_view rest = header.substr(kScheme.size());
  return rest.substr(0, rest.find(';'));
}

bool media_type_is(std::string_view type, std::string_view lower) {
  if (type.size() != lower.size())
    return false;
  // The sizes are equal here, which keeps lower[i] in range.
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
      return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_data_url_payload(std::string_view data_url) {
  const auto first_comma = data_url.find(',');
  if (first_comma == std::string_view::npos)
    return std::nullopt;
  std::string_view payload = data_url.substr(first_comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = base64_decode(payload);
  if (!bytes)
    return std::nullopt;
  return std::move(*bytes);
}

std::optional<TaskImage> decode_stored_image(std::string_view data_url) {
  auto bytes = decode_data_url_payload(data_url);
  if (!bytes)
    return std::nullopt;
  // The label decides, never the payload: Base64 text can contain "webp" by chance.
  const std::string_view type =
      media_type_is(data_url_media_type(data_url), "image/webp") ? "image/webp" : "image/jpeg";
  return TaskImage{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)), type};
}

}  // namespace corvid
