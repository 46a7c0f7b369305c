#include "web/task_reference.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"

namespace corvid {

namespace asio = boost::asio;

namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
      return false;
  }
  return true;
}

// The text between "data:" and the first ";" of the part before the first comma; empty when
// the value does not start with "data:".
std::string_view named_type(std::string_view data_url) {
  constexpr std::string_view kScheme = "data:";
  const std::string_view header = data_url.substr(0, data_url.find(','));
  if (!header.starts_with(kScheme))
    return {};
  const std::string_view rest = header.substr(kScheme.size());
  return rest.substr(0, rest.find(';'));
}

// Every reference is shared with its waiters under a key of its own: "{n}/{id}".
std::string job_key(std::string_view id, std::size_t index) {
  return std::to_string(index) + "/" + std::string(id);
}

asio::awaitable<void> run_reference_thumbnail_job(std::shared_ptr<ServerContext> context,
                                                  std::string id, std::size_t index) {
  std::optional<TaskImage> thumbnail;
  try {
    auto read_image = [&context, &id, index]() -> std::optional<SharedBytes> {
      auto image = load_task_reference(*context->state, id, index);
      if (!image)
        return std::nullopt;
      return std::move(image->bytes);
    };
    auto making = context->conversions->thumbnail(read_image);
    auto made = co_await std::move(making);
    if (made && *made)
      thumbnail = TaskImage{std::move(**made), "image/webp"};
  } catch (const std::exception&) {
    thumbnail.reset();  // out of memory: answered like a reference that does not decode
  }
  context->reference_thumbnail_jobs.finish(job_key(id, index), thumbnail);
}

}  // namespace

std::string_view reference_media_type(std::string_view data_url) {
  static constexpr std::array<std::string_view, 7> kServed = {
      "image/png",  "image/jpeg", "image/webp", "image/gif",
      "image/avif", "image/heic", "image/heif",
  };
  const std::string_view type = named_type(data_url);
  if (type.empty())
    return "image/jpeg";
  for (const std::string_view served : kServed) {
    if (equals_ignoring_ascii_case(type, served))
      return served;
  }
  return "application/octet-stream";
}

std::optional<TaskImage> decode_stored_reference(std::string_view data_url) {
  const auto first_comma = data_url.find(',');
  if (first_comma == std::string_view::npos)
    return std::nullopt;
  std::string_view payload = data_url.substr(first_comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = base64_decode(payload);
  if (!bytes)
    return std::nullopt;
  return TaskImage{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)),
                   reference_media_type(data_url)};
}

std::optional<TaskImage> load_task_reference(AppState& state, std::string_view id,
                                             std::size_t index) {
  std::optional<std::string> data_url;
  {
    auto store = state.store.lock();
    auto loaded = store->load_ref_image(id, index);
    if (!loaded)
      return std::nullopt;
    data_url = std::move(*loaded);
  }
  if (!data_url)
    return std::nullopt;
  return decode_stored_reference(*data_url);
}

asio::awaitable<std::optional<TaskImage>> load_reference_thumbnail(
    std::shared_ptr<ServerContext> context, std::string id, std::size_t index) {
  auto joining =
      asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<TaskImage>)>(
          [context, id, index](auto waiter) {
            if (context->reference_thumbnail_jobs.join(job_key(id, index), std::move(waiter))) {
              asio::co_spawn(context->blocking_pool,
                             run_reference_thumbnail_job(context, id, index), asio::detached);
            }
          },
          asio::use_awaitable);
  std::optional<TaskImage> thumbnail = co_await std::move(joining);
  // As for task thumbnails: a job that read the reference before its task was deleted does
  // not answer a request that came after the delete.
  if (thumbnail && !context->state->registry.contains(id))
    co_return std::nullopt;
  co_return thumbnail;
}

}  // namespace corvid
