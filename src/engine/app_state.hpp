// engine: the running server's state and everything that changes it, above protocol, config,
// store and genapi.
//
// It owns AppState (this file), the task registry with its named transitions
// (task_registry), the broadcast channel (broadcaster), the task queue, the scheduler and its
// workers (scheduler, generation_worker, progress_ticker), the request made from a task
// (task_request) and the pool for image conversions (conversion_pool). No page or socket
// appears here; web calls in, and the broadcaster calls out to its subscribers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "core/guarded.hpp"
#include "core/task.hpp"
#include "engine/broadcaster.hpp"
#include "engine/task_queue.hpp"
#include "engine/task_registry.hpp"
#include "store/task_store.hpp"
#include "store/thumbnail_file.hpp"

namespace corvid {

// The one shared state of the running server.
//
// Tasks change only through `registry` (its header explains the lock and the order of the
// messages). The other locks are taken alone, each for a short section: store (the database
// lock; inside the registry lock when a transition writes a row), api_key and api_url (both
// together, key first, only while the configuration is updated). No lock is held across a
// service request, an image conversion or any other wait.
class AppState {
 public:
  AppState(const boost::asio::any_io_executor& executor, TaskStore store,
           std::vector<Task> loaded_tasks, const RuntimeConfig& config);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<TaskStore> store;  // the database lock
  Broadcaster broadcaster;
  TaskRegistry registry;
  Guarded<std::string> api_key;
  Guarded<std::string> api_url;
  std::atomic<std::uint64_t> max_concurrent;
  const std::uint16_t port;
  // Fixed for the life of the process (no page can change it); kept so that a rewrite of the
  // configuration file keeps it. Empty: no password.
  const std::string access_password;

  // The cache file of gallery thumbnails beside the store; null when the server keeps none.
  std::shared_ptr<ThumbnailFile> thumbnail_file;

  TaskQueue task_queue;
  WakeSignal scheduler_wakeup;  // given when a run ends and when the limit is changed

  // For messages that are not about a task (configuration, prompts, statistics).
  void publish(ServerMessage message) { broadcaster.publish(std::move(message)); }

  // Fails the runs an earlier process left behind and queues its queued tasks again (see
  // TaskRegistry::resume_leftovers). Called once at start-up, before serving.
  void resume_leftover_tasks();
};

// The key as pages may see it: "" when empty, "****" up to 8 characters, otherwise
// "****" and the last 4 characters.
std::string mask_api_key(std::string_view key);

}  // namespace corvid
