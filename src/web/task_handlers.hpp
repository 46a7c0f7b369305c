#pragma once

#include <optional>
#include <string>

#include "core/ulid.hpp"
#include "engine/app_state.hpp"
#include "protocol/client_message.hpp"
#include "web/failed_thumbnails.hpp"
#include "web/image_cache.hpp"

namespace corvid {

// The task messages of a page. Every answer is published to all pages.

// Stores and registers a new queued task and publishes task_added; returns its id, which the
// caller then puts on the task queue, or nullopt when its row could not be saved (the task is
// then announced failed and not kept).
std::optional<std::string> add_task(AppState& state, UlidGenerator& ids, AddTask request);
// Marks an unfinished task cancelled (its running worker stops through the flag).
void cancel_task(AppState& state, const CancelTask& request);
// Removes a task from the registry and the store, then its decoded image and thumbnail from
// the caches (and the memory of a thumbnail that failed), and publishes task_deleted: a page
// told of the deletion no longer gets either. An unknown id publishes nothing.
void delete_task(AppState& state, ImageCache& images, ImageCache& thumbnails,
                 FailedThumbnails& failed_thumbnails, const DeleteTask& request);
// Publishes task_list for the page (absent or 0: page 1). With a query or a status filter the
// list is of the matching tasks and goes to `asker` alone, with the filter carried back.
void get_task_list(AppState& state, GetTaskList request, const BroadcastSubscriber* asker);

}  // namespace corvid
