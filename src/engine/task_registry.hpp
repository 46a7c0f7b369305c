#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/guarded.hpp"
#include "core/task.hpp"
#include "core/text_search.hpp"
#include "core/ulid.hpp"
#include "engine/broadcaster.hpp"
#include "engine/prompt_corpus.hpp"
#include "store/task_store.hpp"

namespace corvid {

// Set by a cancel or a delete, read by the task's worker and progress ticker. `stop` is
// requested together with it: the run's service request listens to it and ends its transfer
// at once, so a cancelled run gives its slot back without waiting for the answer.
struct CancelFlag {
  std::atomic<bool> cancelled{false};
  std::stop_source stop;
};
using SharedCancelFlag = std::shared_ptr<CancelFlag>;

inline constexpr std::string_view kInterruptedText = "服务重启，任务已中断";
inline constexpr std::string_view kSaveFailedPrefix = "任务保存失败: ";

// What a search of the history asks for: tasks whose prompt matches the query (when given)
// and whose status the status filter accepts (when given).
struct TaskFilter {
  std::optional<std::string> query;
  std::optional<TaskStatusFilter> status;
};

// One page (1-based) of the registry, newest first.
struct TaskPage {
  std::vector<Task> tasks;  // without image bytes; has_image set where the store holds one
  std::uint64_t total = 0;  // tasks in the creation order (of a search: the matching ones)
};

// Writes "数据库写入失败: {what}: {description}" to standard error as one line, so lines of
// concurrent writers never interleave.
void report_write_failure(std::string_view what, std::string_view description);

// Whole seconds since 1970 (UTC), rounded down, as the database's 'now' gives them.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

// The bounds the statistics count from at one moment, as the database computes them from its
// 'now': 00:00:00 UTC of the current date, and exactly 7 days (604,800 seconds) before the
// current second.
struct StatsWindow {
  std::int64_t start_of_day = 0;
  std::int64_t week_ago = 0;
  static StatsWindow at(std::chrono::system_clock::time_point now);
};

// Completed tasks in all, created at or after the start of the day, and at or after the
// week's bound; the counts go by each task's created_at, also for one created in the future.
TaskStats count_completed(const std::unordered_map<std::string, Task>& tasks,
                          const StatsWindow& window);

// The task registry: every task the server knows, its creation order and the cancellation
// flags of the tasks that may still run, and the one place where a task's state changes.
//
// Each transition takes the registry's one lock, checks its precondition, changes the task,
// writes the row (the database lock is taken inside the registry lock, never the other way
// round) and places the message about the change on the broadcast channel before it
// unlocks. So every page receives the messages about tasks in the order of the changes,
// task lists included; the messages are serialised and delivered after the lock is released
// (see Broadcaster), so a 10 MB result is never serialised under it. A page subscribes inside
// the same lock as the snapshot of its greeting: it receives exactly the changes made after
// what its greeting shows.
//
// The registry keeps no image bytes, neither results nor references (the store holds them):
// of a task's references only their number, which pages turn into paths of the reference
// route. A task loaded at start-up has its stored list counted once, by the first list or
// transition that needs it or by count_all_references, whichever comes first; counting reads
// the list under the database lock alone. Row writes that fail are reported with
// report_write_failure(); the registry then holds the newer state and the row the older one. Only
// an add whose row cannot be inserted is refused: that task is announced failed and not kept.
class TaskRegistry {
 public:
  TaskRegistry(Guarded<TaskStore>& store, Broadcaster& broadcaster, std::vector<Task> loaded);
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // A new queued task with a fresh id: its row is inserted, it is registered with a
  // cancellation flag and task_added is published. Returns the id to queue; nullopt when the
  // insert failed: then task_added carries the task failed with "任务保存失败: {reason}" and
  // the task is neither kept nor run.
  std::optional<std::string> add(Task task);

  struct StartedRun {
    Task task;              // the task as it starts, for the request (without its references)
    SharedCancelFlag flag;  // null for a task without a flag
  };
  // queued -> processing at progress 5; nullopt when the task is gone or no longer queued.
  std::optional<StartedRun> start(const std::string& id);

  enum class ProgressResult { absent, not_processing, updated };
  // Progress of a processing task, published without a database write.
  ProgressResult progress(const std::string& id, std::uint8_t value);

  // The three outcomes of a run; each applies only to a task that is still processing and
  // tells whether it did.
  bool complete_with_image(const std::string& id, SharedText image);
  bool complete_with_text(const std::string& id, std::string text);
  bool fail(const std::string& id, std::string error);

  // An unfinished task becomes cancelled; its flag (if any) is raised first. False (nothing
  // published) for an unknown or final task.
  bool cancel(const std::string& id);
  // Removes the task (raising its flag; the flag itself stays until its run ends) and
  // publishes task_deleted in its place, after `before_announcing` ran outside the lock (say,
  // to forget a cached image before any page hears of the deletion). False (nothing
  // published, nothing called) for an unknown id.
  bool remove(const std::string& id, const std::function<void()>& before_announcing = {});

  // Tasks an earlier process left behind: "processing" ones become failed with
  // "服务重启，任务已中断" (row updated), "queued" ones get a fresh flag and are returned in
  // creation order, to be queued again. Called once at start-up, before serving.
  std::deque<std::string> resume_leftovers();

  // Publishes task_list for the page, in its place among the task messages. Reference lists
  // not yet counted are counted after the lock is released; the list keeps its place
  // meanwhile.
  void publish_page(std::uint32_t page, std::size_t page_size);
  // The tasks that match `filter` (every task for an empty filter), newest first: one page of
  // them and their number in `total`. The search reads the registry in memory, under its
  // lock; reference lists not yet counted are counted afterwards.
  TaskPage find_page(std::uint32_t page, std::size_t page_size, const TaskFilter& filter);
  // Publishes the task_list of find_page() to `asker` alone, in its place among the task
  // messages, carrying the filter back as the page sent it.
  void publish_filtered_page(std::uint32_t page, std::size_t page_size, TaskFilter filter,
                             const BroadcastSubscriber* asker);
  // The first page for a page's greeting, with `subscriber` subscribed in the same hold of
  // the lock: every message placed after this snapshot reaches it, none before.
  TaskPage subscribe_with_page(const std::shared_ptr<BroadcastSubscriber>& subscriber,
                               std::size_t page_size);

  // The statistics of the tasks held, counted as the store's counting statements count the
  // rows (see count_completed), without reading the store.
  TaskStats stats(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Publishes stats with the counts of this moment, in their place among the task messages.
  void publish_stats();
  // Counts every reference list loaded at start-up and not counted yet, newest task first, a
  // few at a time so that no list waits long for the database lock. Meant to run once, in
  // the background, after start-up.
  void count_all_references();

  // The run of the task has ended: its flag is dropped.
  void end_run(const std::string& id);

  bool contains(const std::string& id);
  // Whether the registry holds the task and a stored image of it. Asked under a lock of its
  // own that is never held across a database write, so a network thread may ask.
  bool holds_image(const std::string& id) const;
  std::optional<Task> find(const std::string& id);
  std::size_t flag_count();
  std::vector<std::string> creation_order();

 private:
  template <class Precondition, class Change>
  bool commit(const std::string& id, Precondition precondition, Change change,
              SharedText image = nullptr);
  using Counts = std::unordered_map<std::string, std::optional<std::uint32_t>>;
  // Copies one page under the lock; `uncounted` gets the ids whose lists are not counted yet.
  TaskPage copy_page(std::uint32_t page, std::size_t page_size,
                     std::vector<std::string>& uncounted);
  TaskPage copy_matching_page(std::uint32_t page, std::size_t page_size, const TaskFilter& filter,
                              std::vector<std::string>& uncounted);
  // Counts the lists of `ids` (the registry lock not held) and records the counts; a list the
  // store cannot read is left out and stays uncounted.
  Counts count_references(const std::vector<std::string>& ids);
  void fill_counts(TaskPage& page, const std::vector<std::string>& uncounted);
  // With the registry lock held: counts the task's list if that was not done yet.
  void count_references_now(Task& task);
  void write_row(const Task& task);
  void raise_flag(const std::string& id);

  Guarded<TaskStore>& store_;
  Broadcaster& broadcaster_;
  // Adds are made one at a time, so ids, row order and creation order agree; only the
  // registration itself takes the registry lock.
  std::mutex add_mutex_;
  UlidGenerator ids_;  // used under add_mutex_
  std::mutex mutex_;
  std::unordered_map<std::string, Task> tasks_;
  std::vector<std::string> order_;  // oldest first
  std::unordered_map<std::string, SharedCancelFlag> flags_;
  // The ids of the held tasks whose image is stored; changed inside the registry lock.
  mutable std::shared_mutex with_image_mutex_;
  std::unordered_set<std::string> with_image_;
  // The folded prompts in creation order, for searches; its entries point into tasks_, whose
  // elements never move, and remove() drops a task's entry before the task.
  PromptCorpus corpus_;
};

}  // namespace corvid
