/*
 * Keeps the tasks in memory and carries each change through to the database row and the pages. A
 * transition checks and changes the task under mutex_, writes the row and places its message in
 * the same hold, then drains the broadcaster after release, so messages follow the order of the
 * changes. Locks nest in one direction: add_mutex_, then mutex_, then the store's lock or
 * with_image_mutex_. Reference counts missing from loaded tasks are filled in later, mostly
 * outside mutex_.
 */
#include "engine/task_registry.hpp"

#include <algorithm>

#include "core/console.hpp"

namespace corvid {

void report_write_failure(std::string_view what, std::string_view description) {
  console::print_error_line("数据库写入失败: ", what, ": ", description);
}

// Rounds towards the past also before 1970: 1.5 seconds before it gives -2, where a plain cast
// would give -1.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

TaskRegistry::TaskRegistry(Guarded<TaskStore>& store, Broadcaster& broadcaster,
                           std::vector<Task> loaded)
    : store_(store), broadcaster_(broadcaster) {
  tasks_.reserve(loaded.size());
  order_.reserve(loaded.size());
  std::size_t prompt_bytes = 0;
  for (const auto& task : loaded)
    prompt_bytes += task.prompt.size();
  corpus_.reserve(loaded.size(), prompt_bytes);
  for (auto& task : loaded) {
    order_.push_back(task.id);
    if (task.image_stored)
      with_image_.insert(task.id);
    // Key and folded prompt are taken first because the task is moved into the map below. The
    // corpus keeps a pointer to the map's element, which stays valid when the map rehashes.
    std::string id = task.id;
    const std::string folded = fold_for_search(task.prompt);
    corpus_.append(tasks_.insert_or_assign(std::move(id), std::move(task)).first->second, folded);
  }
}

// A failed write is only reported; the change in memory stands and is still announced by the
// callers.
void TaskRegistry::write_row(const Task& task) {
  auto written = store_.lock()->update_task_row(task);
  if (!written)
    report_write_failure("更新任务 " + task.id, written.error());
}

// The caller holds mutex_. The flag is set before the stop request, so whoever the request wakes
// already sees the cancellation.
void TaskRegistry::raise_flag(const std::string& id) {
  if (auto it = flags_.find(id); it != flags_.end()) {
    it->second->cancelled = true;
    // Only wakes the HTTP client's thread: nothing here waits under the registry lock.
    it->second->stop.request_stop();
  }
}

std::optional<std::string> TaskRegistry::add(Task task) {
  // Held from the new id to the placed message, so ids, rows, order_ and announcements of
  // concurrent calls all follow one order.
  std::unique_lock adding(add_mutex_);
  task.id = ids_.next();
  task.ref_count_known = true;
  // An empty list counts as 0, while a task without a list keeps a null count; both are known.
  task.ref_count = task.ref_images
                       ? std::optional(static_cast<std::uint32_t>(task.ref_images->size()))
                       : std::nullopt;
  // The row is written before the task is registered: until then no other transition can
  // see the task, so the (possibly large) insert does not hold the registry lock.
  StoreResult<void> inserted;
  {
    auto store = store_.lock();
    inserted = store->insert_task_row(task);
    // The database set the row's creation time; the statistics count from the same value.
    if (inserted) {
      auto created_at = store->task_created_at(task.id);
      task.created_at = created_at ? *created_at : unix_seconds(std::chrono::system_clock::now());
    }
  }
  // From here on the store alone holds the images; the registry and the pages hold paths.
  task.ref_images.reset();
  // Stays empty when the insert failed. Such a task is announced as failed but never registered,
  // so the caller has nothing to queue and later calls do not find it.
  std::optional<std::string> queued_id;
  if (!inserted) {
    report_write_failure("保存任务 " + task.id, inserted.error());
    task.status = TaskStatus::failed;
    task.error = std::string(kSaveFailedPrefix) + inserted.error();
    std::lock_guard lock(mutex_);
    broadcaster_.place(TaskAdded{std::move(task)});
  } else {
    // The id and the folded prompt are copied out before the task is moved into the map.
    queued_id = task.id;
    const std::string folded = fold_for_search(task.prompt);  // outside the lock
    std::lock_guard lock(mutex_);
    order_.push_back(task.id);
    // The flag appears in the same hold as the task, so a cancel that finds the task also finds a
    // flag to raise.
    flags_.insert_or_assign(task.id, std::make_shared<CancelFlag>());
    Task& registered = tasks_.insert_or_assign(task.id, std::move(task)).first->second;
    corpus_.append(registered, folded);
    broadcaster_.place(TaskAdded{registered});
  }
  // Released before sending, so the next add need not wait for the drain.
  adding.unlock();
  broadcaster_.drain();
  return queued_id;
}

// Moves a queued task to processing and returns a copy of it with its cancel flag. A task
// cancelled or removed while its id waited in the queue fails the status check and gives nullopt,
// so no run begins for it.
std::optional<TaskRegistry::StartedRun> TaskRegistry::start(const std::string& id) {
  std::optional<StartedRun> started;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.status != TaskStatus::queued)
      return std::nullopt;
    Task& task = it->second;
    count_references_now(task);
    task.status = TaskStatus::processing;
    task.progress = kStartProgress;
    write_row(task);
    auto flag = flags_.find(id);
    // The shared flag stays usable by the run even after its entry leaves flags_.
    started = StartedRun{task, flag == flags_.end() ? nullptr : flag->second};
    broadcaster_.place(TaskUpdated{task});
  }
  broadcaster_.drain();
  return started;
}

// Changes memory and pages only. The status is checked in the same hold as the change, so a late
// tick cannot alter a task that has already ended.
TaskRegistry::ProgressResult TaskRegistry::progress(const std::string& id, std::uint8_t value) {
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end())
      return ProgressResult::absent;
    if (it->second.status != TaskStatus::processing)
      return ProgressResult::not_processing;
    count_references_now(it->second);
    it->second.progress = value;
    broadcaster_.place(TaskUpdated{it->second});
  }
  broadcaster_.drain();
  return ProgressResult::updated;
}

// The common path by which a run ends. Precondition and change share one hold of mutex_, so when a
// completion and a cancel race, the first one wins and the later completion returns false without
// touching the row or the pages.
template <class Precondition, class Change>
bool TaskRegistry::commit(const std::string& id, Precondition precondition, Change change,
                          SharedText image) {
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !precondition(it->second))
      return false;
    Task& task = it->second;
    count_references_now(task);
    change(task);
    // The image travels only in this copy, to the row and the message; the registered task merely
    // notes that one is stored, so finished images do not pile up in memory.
    Task message_copy = task;
    message_copy.image = std::move(image);
    if (message_copy.image) {
      task.image_stored = true;
      // A separate lock lets holds_image() answer without waiting for a database write made under
      // mutex_.
      std::unique_lock index(with_image_mutex_);
      with_image_.insert(id);
    }
    write_row(message_copy);
    broadcaster_.place(TaskUpdated{std::move(message_copy)});
  }
  broadcaster_.drain();
  return true;
}

namespace {
bool is_processing(const Task& task) {
  return task.status == TaskStatus::processing;
}
}  // namespace

bool TaskRegistry::complete_with_image(const std::string& id, SharedText image) {
  return commit(
      id, is_processing,
      [](Task& task) {
        task.status = TaskStatus::completed;
        task.progress = kCompletedProgress;
      },
      std::move(image));
}

// The text is moved only inside the change, which runs only when the task is still processing.
bool TaskRegistry::complete_with_text(const std::string& id, std::string text) {
  return commit(id, is_processing, [&](Task& task) {
    task.status = TaskStatus::completed;
    task.progress = kCompletedProgress;
    task.response_text = std::move(text);
  });
}

bool TaskRegistry::fail(const std::string& id, std::string error) {
  return commit(id, is_processing, [&](Task& task) {
    task.status = TaskStatus::failed;
    task.error = std::move(error);
  });
}

bool TaskRegistry::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    // Raised before the status check, so a run whose task has already ended is told to stop as
    // well.
    raise_flag(id);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || is_final(it->second.status))
      return false;
    Task& task = it->second;
    count_references_now(task);
    // This status alone holds back the rest: start() refuses a task that is not queued, and
    // commit() refuses the result of a run still going.
    task.status = TaskStatus::cancelled;
    write_row(task);
    broadcaster_.place(TaskUpdated{task});
  }
  broadcaster_.drain();
  return true;
}

// Removes the task from memory and database, then runs the callback and announces the deletion. An
// unknown id returns false without calling the callback. A failed row delete is reported, but the
// removal is still announced.
bool TaskRegistry::remove(const std::string& id, const std::function<void()>& before_announcing) {
  std::optional<Broadcaster::Reservation> place;
  {
    std::lock_guard lock(mutex_);
    raise_flag(id);
    const auto found = tasks_.find(id);
    if (found == tasks_.end())
      return false;
    {
      std::unique_lock index(with_image_mutex_);
      with_image_.erase(id);
    }
    // Must come before the erase, because the corpus finds its entry by the task's address.
    corpus_.remove(found->second);
    tasks_.erase(found);
    std::erase(order_, id);
    auto deleted = store_.lock()->delete_task_row(id);
    if (!deleted)
      report_write_failure("删除任务 " + id, deleted.error());
    // The place in the message order is taken under the lock, while the callback runs outside it.
    // Messages placed later therefore stay behind the deletion, and the callback may use the
    // registry.
    place.emplace(broadcaster_.reserve());
  }
  if (before_announcing)
    before_announcing();
  place->fill(TaskDeleted{id});
  return true;
}

// Settles what an earlier process left behind. A processing task has no run any more and becomes
// failed; a queued one gets a new flag and is returned, oldest first as order_ has it. Nothing is
// broadcast.
std::deque<std::string> TaskRegistry::resume_leftovers() {
  std::deque<std::string> queued;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : order_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end())
        continue;
      Task& task = it->second;
      if (task.status == TaskStatus::processing) {
        task.status = TaskStatus::failed;
        task.error = std::string(kInterruptedText);
        write_row(task);
      } else if (task.status == TaskStatus::queued) {
        flags_.insert_or_assign(id, std::make_shared<CancelFlag>());
        queued.push_back(id);
      }
    }
  }
  return queued;
}

namespace {
// The copy of a task in a list: no image bytes, has_image where there is an image.
// `uncounted` gets its id when its reference list is not counted yet.
Task list_copy(const Task& task, std::vector<std::string>& uncounted) {
  Task copy = task;
  // Worked out before the image pointer is dropped. The reset releases only the copy's pointer,
  // not the task's.
  copy.has_image = copy.image_stored || copy.image != nullptr;
  copy.image.reset();
  if (!copy.ref_count_known)
    uncounted.push_back(copy.id);
  return copy;
}
}  // namespace

// The caller holds mutex_. Matches come newest first, and ids of listed tasks without a count are
// collected for fill_counts().
TaskPage TaskRegistry::copy_matching_page(std::uint32_t page, std::size_t page_size,
                                          const TaskFilter& filter,
                                          std::vector<std::string>& uncounted) {
  TaskPage result;
  const PromptQuery query(filter.query.value_or(std::string()));
  // Pages count from 1, so page 3 of size 20 skips 40 matches. The 64-bit product keeps high page
  // numbers from wrapping.
  const std::uint64_t skip = (std::uint64_t{page} - 1) * page_size;
  corpus_.visit_matches_newest_first(query, [&](const Task& task) {
    if (filter.status && !accepts(*filter.status, task.status))
      return true;
    // Matches past the page still raise the total, which is why the visitor never stops early.
    if (result.total++ >= skip && result.tasks.size() < page_size)
      result.tasks.push_back(list_copy(task, uncounted));
    return true;
  });
  return result;
}

// The caller holds mutex_. Run before a row is written or a message placed, so both carry the
// count when it can be read.
void TaskRegistry::count_references_now(Task& task) {
  if (task.ref_count_known)
    return;
  auto counted = store_.lock()->count_ref_images({task.id});
  if (!counted)
    return;  // still unknown: written as null, counted again next time
  // An id missing from the answer leaves the count unknown rather than zero.
  if (auto found = counted->find(task.id); found != counted->end()) {
    task.ref_count = found->second;
    task.ref_count_known = true;
  }
}

// The caller must not hold mutex_, which is taken below. Failed counts are left out of the result
// and stay unknown.
TaskRegistry::Counts TaskRegistry::count_references(const std::vector<std::string>& ids) {
  if (ids.empty())
    return {};
  // A stored list never changes, so it is counted with only the database lock held, taken
  // for one list at a time so that other statements come between; a task deleted meanwhile
  // is simply not found below.
  Counts counted;
  for (const std::string& id : ids) {
    auto one = store_.lock()->count_ref_images({id});
    if (one)
      counted.merge(*one);
  }
  std::lock_guard lock(mutex_);
  for (const auto& [id, count] : counted) {
    auto it = tasks_.find(id);
    // Another thread may have filled in the count since the ids were collected.
    if (it == tasks_.end() || it->second.ref_count_known)
      continue;
    it->second.ref_count = count;
    it->second.ref_count_known = true;
  }
  return counted;
}

// Fills in missing counts from the newest task back, so the first pages benefit first. mutex_ is
// released between batches of at most eight, which lets other calls in during a long pass.
void TaskRegistry::count_all_references() {
  constexpr std::size_t kBatch = 8;
  // Works on a snapshot; tasks removed since then are passed over by the lookup below.
  const std::vector<std::string> order = creation_order();
  auto next = order.rbegin();
  while (next != order.rend()) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      for (; next != order.rend() && batch.size() < kBatch; ++next) {
        auto it = tasks_.find(*next);
        if (it != tasks_.end() && !it->second.ref_count_known)
          batch.push_back(*next);
      }
    }
    (void)count_references(batch);
  }
}

// The unfiltered variant takes its total from order_, so it can stop once the page is full. With
// page 2 and size 20 it passes over the 20 newest tasks and copies the next 20. The caller holds
// mutex_.
TaskPage TaskRegistry::copy_page(std::uint32_t page, std::size_t page_size,
                                 std::vector<std::string>& uncounted) {
  TaskPage result;
  result.total = order_.size();
  const std::uint64_t skip = (std::uint64_t{page} - 1) * page_size;
  std::uint64_t found = 0;
  for (auto it = order_.rbegin(); it != order_.rend() && result.tasks.size() < page_size; ++it) {
    const auto task = tasks_.find(*it);
    if (task == tasks_.end())
      continue;
    if (found++ < skip)
      continue;
    result.tasks.push_back(list_copy(task->second, uncounted));
  }
  return result;
}

// Completes the copies already made for a page. Call it after releasing mutex_, since
// count_references() takes that lock itself.
void TaskRegistry::fill_counts(TaskPage& page, const std::vector<std::string>& uncounted) {
  if (uncounted.empty())
    return;
  const Counts counts = count_references(uncounted);
  for (Task& task : page.tasks) {
    if (auto found = counts.find(task.id); found != counts.end()) {
      task.ref_count = found->second;
      task.ref_count_known = true;
    }
  }
}

void TaskRegistry::publish_page(std::uint32_t page, std::size_t page_size) {
  std::vector<std::string> uncounted;
  std::optional<Broadcaster::Reservation> place;
  TaskPage found;
  {
    std::lock_guard lock(mutex_);
    found = copy_page(page, page_size, uncounted);
    // Reserved in the same hold as the copy, so the list is ordered among the updates by the state
    // it shows, although the slower counting comes afterwards.
    place.emplace(broadcaster_.reserve());
  }
  fill_counts(found, uncounted);
  place->fill(TaskList{std::move(found.tasks), found.total, page});
}

TaskPage TaskRegistry::find_page(std::uint32_t page, std::size_t page_size,
                                 const TaskFilter& filter) {
  std::vector<std::string> uncounted;
  TaskPage found;
  {
    std::lock_guard lock(mutex_);
    found = copy_matching_page(page, page_size, filter, uncounted);
  }
  fill_counts(found, uncounted);
  return found;
}

void TaskRegistry::publish_filtered_page(std::uint32_t page, std::size_t page_size,
                                         TaskFilter filter, const BroadcastSubscriber* asker) {
  std::vector<std::string> uncounted;
  std::optional<Broadcaster::Reservation> place;
  TaskPage found;
  {
    std::lock_guard lock(mutex_);
    found = copy_matching_page(page, page_size, filter, uncounted);
    // The reservation is made for the asker, again in the hold that copied the page.
    place.emplace(broadcaster_.reserve_for(asker));
  }
  fill_counts(found, uncounted);
  // The list carries the filter it answers. The query is moved only now because the search above
  // still needed it.
  place->fill(
      TaskList{std::move(found.tasks), found.total, page, std::move(filter.query), filter.status});
}

TaskPage TaskRegistry::subscribe_with_page(const std::shared_ptr<BroadcastSubscriber>& subscriber,
                                           std::size_t page_size) {
  std::vector<std::string> uncounted;
  TaskPage found;
  {
    std::lock_guard lock(mutex_);
    found = copy_page(1, page_size, uncounted);
    // Copy and subscription share one hold, so no change can fall between the page returned and
    // the first message received.
    broadcaster_.subscribe(subscriber);
  }
  fill_counts(found, uncounted);
  return found;
}

// The day starts at midnight UTC, while the week is a rolling 604,800 seconds. At second 100,000
// the day starts at 86,400. At second -1 the division gives 0 and the negative remainder lowers it
// to day -1, starting at -86,400.
StatsWindow StatsWindow::at(std::chrono::system_clock::time_point now) {
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t seconds = unix_seconds(now);
  // Whole days since 1970, rounded down also before it.
  const std::int64_t days = seconds / kDay - (seconds % kDay < 0 ? 1 : 0);
  return StatsWindow{days * kDay, seconds - 7 * kDay};
}

// Tasks are dated by creation, not completion, and both bounds are inclusive. The caller holds the
// lock that guards the map.
TaskStats count_completed(const std::unordered_map<std::string, Task>& tasks,
                          const StatsWindow& window) {
  TaskStats stats;
  for (const auto& [id, task] : tasks) {
    if (task.status != TaskStatus::completed)
      continue;
    ++stats.total_completed;
    if (task.created_at >= window.start_of_day)
      ++stats.today_completed;
    if (task.created_at >= window.week_ago)
      ++stats.week_completed;
  }
  return stats;
}

TaskStats TaskRegistry::stats(std::chrono::system_clock::time_point now) {
  const StatsWindow window = StatsWindow::at(now);
  std::lock_guard lock(mutex_);
  return count_completed(tasks_, window);
}

void TaskRegistry::publish_stats() {
  {
    // Counted and placed in one hold of the lock: two runs ending together cannot send their
    // counts in the wrong order and leave every page with the older one.
    const StatsWindow window = StatsWindow::at(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    broadcaster_.place(StatsMessage{count_completed(tasks_, window)});
  }
  broadcaster_.drain();
}

// Drops the registry's hold on the flag, after which a cancel has nothing to raise; holders of the
// shared pointer keep theirs.
void TaskRegistry::end_run(const std::string& id) {
  std::lock_guard lock(mutex_);
  flags_.erase(id);
}

bool TaskRegistry::contains(const std::string& id) {
  std::lock_guard lock(mutex_);
  return tasks_.contains(id);
}

// Uses only the index lock, so readers run side by side and never wait for mutex_.
bool TaskRegistry::holds_image(const std::string& id) const {
  std::shared_lock index(with_image_mutex_);
  return with_image_.contains(id);
}

std::optional<Task> TaskRegistry::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end())
    return std::nullopt;
  return it->second;
}

std::size_t TaskRegistry::flag_count() {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

// Returns a copy so that callers can walk the ids without the lock; any id may be gone by the time
// it is used.
std::vector<std::string> TaskRegistry::creation_order() {
  std::lock_guard lock(mutex_);
  return order_;
}

}  // namespace corvid
