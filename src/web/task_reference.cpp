/*
 * Serves a task's reference images, whole or as thumbnails. load_task_reference reads one data URL
 * from the store and decodes it, with a content type picked from a fixed list.
 * load_reference_thumbnail joins or starts the job for an id and index; the job loads the
 * reference the same way, has it reduced and answers its waiters through finish. Neither path
 * caches its result, so a request that comes after a job has ended starts another.
 */
#include "web/task_reference.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/task_image.hpp"
#include "web/task_thumbnail.hpp"

namespace corvid {

namespace asio = boost::asio;

namespace {

// Every reference is shared with its waiters under a key of its own: "{n}/{id}".
std::string job_key(std::string_view id, std::size_t index) {
  // The number holds no slash, so the first slash ends it and two different pairs cannot share a
  // key: index 2 of "ab" is "2/ab".
  return std::to_string(index) + "/" + std::string(id);
}

asio::awaitable<void> run_reference_thumbnail_job(std::shared_ptr<ServerContext> context,
                                                  std::string id, std::size_t index) {
  std::optional<TaskImage> thumbnail;
  try {
    // The captured references point into this coroutine's frame, which lives on while the
    // conversion is awaited.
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
  // Outside the try, so a caught exception gets here too. Without this call the waiters would stay
  // unanswered and later requests would join a job that has ended. The key must equal the one used
  // to join.
  context->reference_thumbnail_jobs.finish(job_key(id, index), thumbnail);
}

}  // namespace

std::string_view reference_media_type(std::string_view data_url) {
  static constexpr std::array<std::string_view, 7> kServed = {
      "image/png",  "image/jpeg", "image/webp", "image/gif",
      "image/avif", "image/heic", "image/heif",
  };
  const std::string_view type = data_url_media_type(data_url);
  if (type.empty())
    return "image/jpeg";
  for (const std::string_view served : kServed) {
    // Returns the constant, not `type`: TaskImage keeps this view after the data URL is gone.
    if (media_type_is(type, served))
      return served;
  }
  return "application/octet-stream";
}

std::optional<TaskImage> decode_stored_reference(std::string_view data_url) {
  auto bytes = decode_data_url_payload(data_url);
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
  ThumbnailJobs& jobs = context->reference_thumbnail_jobs;
  // The key and the copy of id in `start` must both be made before id is moved from below.
  std::string key = job_key(id, index);
  std::function<asio::awaitable<void>()> start = [context, id, index] {
    return run_reference_thumbnail_job(context, id, index);
  };
  auto joining = join_thumbnail_job(context, jobs, std::move(key), std::move(id), std::move(start));
  std::optional<TaskImage> thumbnail = co_await std::move(joining);
  co_return thumbnail;
}

}  // namespace corvid
