// store: the SQLite file, on core only.
//
// It owns the one connection of the process and every statement run on it: tasks and their
// images here, saved prompts in saved_prompts.cpp, the stored form of reference lists
// (reference_list), prepared statements and their errors (statement) and typed reads of a row
// (row_reader). Failures come back as errors (SQLite's description, or the row and column that
// cannot be read); locking is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"

struct sqlite3;

namespace corvid {

template <class T>
using StoreResult = std::expected<T, std::string>;  // error: SQLite's description

// The one SQLite connection of the process and every statement run on it. Not thread-safe:
// AppState keeps it behind the database lock.
class TaskStore {
 public:
  // Opens (creating if missing) the database file, sets the busy timeout, creates the
  // tables and runs the migration step.
  static StoreResult<TaskStore> open(const std::filesystem::path& file);

  TaskStore(TaskStore&&) noexcept;
  TaskStore& operator=(TaskStore&&) noexcept;
  ~TaskStore();

  // Every task, oldest first (same second: in insertion order), without image bytes:
  // `image` stays null and `image_stored` tells whether the row holds an image; no reference
  // list is read (`ref_count_known` is false where the row holds one: count_ref_images counts
  // it). Fails as a whole on a value of an unreadable type.
  StoreResult<std::vector<Task>> load_all_tasks();

  StoreResult<void> insert_task_row(const Task& task);
  // The row's `created_at` in the form load_all_tasks gives it; an error without a row.
  StoreResult<std::int64_t> task_created_at(std::string_view id);
  // Writes status, progress, image (task.image, NULL when null), error and response text.
  StoreResult<void> update_task_row(const Task& task);
  StoreResult<void> delete_task_row(std::string_view id);
  // The image data URL of the task; nullopt when there is no row or no image.
  StoreResult<std::optional<std::string>> load_task_image(std::string_view id);
  // How many reference images each of the given tasks has (nullopt: no list), each list read
  // once and nothing of it kept; ids without a row are absent.
  StoreResult<std::unordered_map<std::string, std::optional<std::uint32_t>>> count_ref_images(
      const std::vector<std::string>& ids);
  // The reference list of one task for its run; null when there is no row or no list.
  StoreResult<SharedImages> load_ref_images(std::string_view id);
  // The reference image at `index` (from 0) of the task, as stored (normally a data URL);
  // nullopt when there is no row, no list, or no image at that index.
  StoreResult<std::optional<std::string>> load_ref_image(std::string_view id, std::size_t index);

  // Completed tasks in all, created today (UTC) and in the last 7 days; a count that
  // cannot be read is 0.
  TaskStats count_completed();

  // The page's saved prompts, on the same connection (saved_prompts.cpp).
  StoreResult<void> insert_saved_prompt(std::string_view id, std::string_view prompt);
  // Saves the prompt as a new entry in place of every entry holding the same bytes, in one
  // transaction; returns the ids of the entries it replaced, oldest first. On an error
  // nothing has changed.
  StoreResult<std::vector<std::string>> replace_saved_prompt(std::string_view id,
                                                             std::string_view prompt);
  StoreResult<std::int64_t> saved_prompt_created_at(std::string_view id);
  StoreResult<void> delete_saved_prompt(std::string_view id);
  // Newest first (same second: newest insertion first); rows of unexpected types are left out.
  StoreResult<std::vector<SavedPrompt>> list_saved_prompts();

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit TaskStore(std::unique_ptr<sqlite3, Closer> db);
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace corvid
