#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/server_context.hpp"
#include "web/task_image.hpp"

namespace corvid {

// The gallery thumbnail of a task for /api/task_thumb/{id}: answered from the thumbnail cache
// when it can be, otherwise made once however many requests ask for it at the same time. The
// stored image is read (the database lock is released before the Base64 is decoded) and reduced
// on the conversion pool, so the caller's executor only waits and no more stored images are in
// memory at once than that pool has threads. nullopt when the task has no image or its image
// does not decode; an image that does not decode is remembered until the task is deleted, a
// missing one is not (it may still come).
boost::asio::awaitable<std::optional<TaskImage>> load_task_thumbnail(
    std::shared_ptr<ServerContext> context, std::string id);

// Waits for the job of `key` in `jobs` (one of the context's), which `start()` makes and
// begins on the blocking pool when no job of that key runs yet. A request may join a job that
// read its image before task `id` was deleted; asked after the wait, the registry tells every
// request that came after the delete that the task is gone (nullopt).
boost::asio::awaitable<std::optional<TaskImage>> join_thumbnail_job(
    std::shared_ptr<ServerContext> context, ThumbnailJobs& jobs, std::string key, std::string id,
    std::function<boost::asio::awaitable<void>()> start);

}  // namespace corvid
