#include "web/task_thumbnail.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/task_image.hpp"

namespace corvid {

namespace asio = boost::asio;

namespace {

// The stored image is read and reduced on a conversion thread; this coroutine only waits.
asio::awaitable<std::optional<TaskImage>> make_task_thumbnail(ServerContext& context,
                                                              const std::string& id) {
  // A job that ended between the caller's look-up and its join left its thumbnail here.
  if (auto cached = context.thumbnails->find(id))
    co_return cached;
  // The full image is taken from its cache when it is there, but not put there: a gallery of
  // thumbnails would only push out the images the viewer shows.
  auto read_image = [&context, &id]() -> std::optional<SharedBytes> {
    std::optional<TaskImage> image = context.images->find(id);
    if (!image)
      image = load_task_image(*context.state, id);
    if (!image)
      return std::nullopt;
    return std::move(image->bytes);
  };
  // Made once per result: kept in the thumbnail file from when its result was stored or it
  // was first asked for, also by an earlier process.
  ThumbnailFile* file = context.state->thumbnail_file.get();
  if (file != nullptr) {
    if (auto kept = file->load(id)) {
      TaskImage thumbnail{std::make_shared<const std::vector<std::uint8_t>>(std::move(*kept)),
                          "image/webp"};
      context.thumbnails->insert_if_task_exists(*context.state, id, thumbnail);
      co_return thumbnail;
    }
  }
  auto making = context.conversions->thumbnail(read_image);
  auto made = co_await std::move(making);
  if (!made)
    co_return std::nullopt;  // no image (yet)
  if (!*made) {
    context.failed_thumbnails.insert_if_task_exists(*context.state, id);
    co_return std::nullopt;
  }
  TaskImage thumbnail{std::move(**made), "image/webp"};
  if (file != nullptr) {
    AppState& state = *context.state;
    file->save(id, *thumbnail.bytes, [&] { return state.registry.contains(id); });
  }
  context.thumbnails->insert_if_task_exists(*context.state, id, thumbnail);
  co_return thumbnail;
}

// The job of one thumbnail: every request that joined it gets its result, also when making it
// threw (out of memory), which is answered like an image that does not decode.
asio::awaitable<void> run_thumbnail_job(std::shared_ptr<ServerContext> context, std::string id) {
  std::optional<TaskImage> thumbnail;
  try {
    auto making = make_task_thumbnail(*context, id);
    thumbnail = co_await std::move(making);
  } catch (const std::exception&) {
    thumbnail.reset();
  }
  context->thumbnail_jobs.finish(id, thumbnail);
}

}  // namespace

asio::awaitable<std::optional<TaskImage>> load_task_thumbnail(
    std::shared_ptr<ServerContext> context, std::string id) {
  if (auto cached = context->thumbnails->find(id))
    co_return cached;
  if (context->failed_thumbnails.contains(id))
    co_return std::nullopt;
  ThumbnailJobs& jobs = context->thumbnail_jobs;
  std::function<asio::awaitable<void>()> start = [context, id] {
    return run_thumbnail_job(context, id);
  };
  auto joining = join_thumbnail_job(context, jobs, id, id, std::move(start));
  std::optional<TaskImage> thumbnail = co_await std::move(joining);
  co_return thumbnail;
}

asio::awaitable<std::optional<TaskImage>> join_thumbnail_job(
    std::shared_ptr<ServerContext> context, ThumbnailJobs& jobs, std::string key, std::string id,
    std::function<asio::awaitable<void>()> start) {
  auto joining =
      asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<TaskImage>)>(
          [context, &jobs, key, start = std::move(start)](auto waiter) {
            if (jobs.join(key, std::move(waiter)))
              asio::co_spawn(context->blocking_pool, start(), asio::detached);
          },
          asio::use_awaitable);
  std::optional<TaskImage> thumbnail = co_await std::move(joining);
  if (thumbnail && !context->state->registry.contains(id))
    co_return std::nullopt;
  co_return thumbnail;
}

}  // namespace corvid
