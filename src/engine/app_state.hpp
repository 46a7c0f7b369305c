// engine: the running server's state and everything that changes it, above protocol, config,
// store and genapi.
//
// It owns AppState (this file), the task registry with its named transitions
// (task_registry), the library of saved prompts (prompt_library), the live settings
// (live_config), the broadcast channel (broadcaster), the task queue, the scheduler and its
// workers (scheduler, generation_worker, progress_ticker), the request made from a task
// (task_request) and the pool for image conversions (conversion_pool). No page or socket
// appears here; web calls in, one call per change, and the broadcaster calls out to its
// subscribers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "core/guarded.hpp"
#include "core/task.hpp"
#include "engine/broadcaster.hpp"
#include "engine/live_config.hpp"
#include "engine/prompt_library.hpp"
#include "engine/task_queue.hpp"
#include "engine/task_registry.hpp"
#include "store/task_store.hpp"
#include "store/thumbnail_file.hpp"

namespace corvid {

// The one shared state of the running server.
//
// Tasks change only through `registry` (its header explains the lock and the order of the
// messages), saved prompts only through `prompts`, the settings only through `config`. The
// other locks are taken alone, each for a short section: store (the database lock; inside the
// registry lock when a transition writes a row) and the configuration's own lock. No lock is
// held across a service request, an image conversion or any other wait.
class AppState {
 public:
  // The configuration file that `config` rewrites is `config_file`.
  AppState(const boost::asio::any_io_executor& executor, TaskStore store,
           std::vector<Task> loaded_tasks, const RuntimeConfig& config,
           std::filesystem::path config_file = std::filesystem::path(kConfigFileName));
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<TaskStore> store;  // the database lock
  Broadcaster broadcaster;
  TaskRegistry registry;
  PromptLibrary prompts;

  // The cache file of gallery thumbnails beside the store; null when the server keeps none.
  std::shared_ptr<ThumbnailFile> thumbnail_file;

  TaskQueue task_queue;
  WakeSignal scheduler_wakeup;  // given when a run ends and when the limit is changed
  LiveConfig config;

  // Adds a new task as a page asks for it: makes its id, inserts its row, registers it,
  // publishes task_added and puts the id on the task queue, waiting while the queue is full.
  // Returns the id; nullopt when the row could not be saved (the task is then announced
  // failed and neither kept nor queued). A closed queue drops the id: the task stays queued
  // in the registry.
  boost::asio::awaitable<std::optional<std::string>> add_task(Task task);

  // For messages that are not about a task (configuration, prompts, statistics).
  void publish(ServerMessage message) { broadcaster.publish(std::move(message)); }

  // Fails the runs an earlier process left behind and queues its queued tasks again (see
  // TaskRegistry::resume_leftovers). Called once at start-up, before serving.
  void resume_leftover_tasks();
};

}  // namespace corvid
