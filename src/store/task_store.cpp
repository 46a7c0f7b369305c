#include "store/task_store.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "store/reference_list.hpp"
#include "store/row_reader.hpp"
#include "store/statement.hpp"

namespace corvid {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite records these texts as the tables' definitions, so their layout is part of the
// file format: one column per line, indented by twelve spaces, ")" indented by eight.
constexpr std::string_view kCreateTasks =
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            mode TEXT NOT NULL,\n"
    "            prompt TEXT NOT NULL,\n"
    "            resolution TEXT NOT NULL,\n"
    "            aspect_ratio TEXT,\n"
    "            ref_image TEXT,\n"
    "            status TEXT NOT NULL,\n"
    "            progress INTEGER NOT NULL DEFAULT 0,\n"
    "            image TEXT,\n"
    "            error TEXT,\n"
    "            response_text TEXT,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

// Files made before tasks could answer with text lack the column; on current files this
// fails because the column exists, and the failure is expected.
constexpr std::string_view kAddResponseText = "ALTER TABLE tasks ADD COLUMN response_text TEXT";

constexpr std::string_view kCreateSavedPrompts =
    "CREATE TABLE IF NOT EXISTS saved_prompts (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            prompt TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

// Start-up reads every row but no image bytes: typeof() tells the type of `image` and
// `ref_image` without loading their content (reference lists are counted later, see
// count_ref_images, and read only by a run and the reference route).
// A prompt stored before prompts were bounded is read as its first 65536 characters and cut
// to kMaxPromptBytes (bounded_prompt).
// Rows come oldest first by `created_at`, which need not be the insertion order (a store
// written by another program, a clock set back). The column is stored after the images, so
// the sort reads the last overflow page of every row; use_short_overflow_walks keeps that
// walk short.
constexpr std::string_view kLoadAllTasks =
    "SELECT id, mode, substr(prompt, 1, 65536), resolution, aspect_ratio, status, progress, "
    "typeof(image), error, response_text, typeof(ref_image), created_at\n"
    "         FROM tasks ORDER BY created_at ASC";

constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, mode, prompt, resolution, aspect_ratio, ref_image, status, progress, "
    "image, error, response_text)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kUpdateTask =
    "UPDATE tasks SET status = ?1, progress = ?2, image = ?3, error = ?4, response_text = ?5 "
    "WHERE id = ?6";

constexpr std::string_view kDeleteTask = "DELETE FROM tasks WHERE id = ?1";

constexpr std::string_view kFindRefImages = "SELECT ref_image FROM tasks WHERE id = ?1";

// typeof() tells the stored type without reading the value; the image itself is then read
// with SQLite's incremental I/O (see load_task_image).
constexpr std::string_view kTaskCreatedAt = "SELECT created_at FROM tasks WHERE id = ?1";

constexpr std::string_view kFindTaskImage = "SELECT rowid, typeof(image) FROM tasks WHERE id = ?1";

constexpr std::string_view kCountTotal = "SELECT COUNT(*) FROM tasks WHERE status = 'completed'";
constexpr std::string_view kCountToday =
    "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', "
    "'now', 'start of day')";
constexpr std::string_view kCountWeek =
    "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', "
    "'now', '-7 days')";

// The start-up load orders by `created_at`, which each row stores after its images
// (megabytes of text in chains of overflow pages). Pointer-map pages (auto_vacuum) let SQLite
// step over such a chain without reading it, and 32 KiB pages make the chains 8 times
// shorter, which makes that load of a large history many times faster (bench/README.md,
// bench_startup). Only a new, empty file can take them; a file that already has auto_vacuum
// is not asked again, since that would write to it. Failures are harmless and ignored.
void use_short_overflow_walks(sqlite3* db) {
  {
    auto mode = Statement::prepare(db, "PRAGMA auto_vacuum");
    if (!mode || !mode->step().value_or(false) || mode->column_int64(0) != 0)
      return;
  }
  (void)execute(db, "PRAGMA page_size = 32768");
  (void)execute(db, "PRAGMA auto_vacuum = INCREMENTAL");
  // The cache's limit (SQLite's default 2000 KiB) was turned into a number of pages for the
  // old page size; set again, it stays 2000 KiB with the larger pages.
  (void)execute(db, "PRAGMA cache_size = -2000");
}

// Column positions of kLoadAllTasks.
enum LoadColumn : int {
  kId,
  kMode,
  kPrompt,
  kResolution,
  kAspectRatio,
  kStatus,
  kProgress,
  kImageType,
  kError,
  kResponseText,
  kRefImageType,
  kCreatedAt,
};

// `created_at` as the counting statements compare it with a whole number of seconds: the
// column's integer affinity keeps a value that is not a whole number as it was stored, and
// SQLite orders NULL below every number and text and blobs above them. Against whole seconds
// a fraction compares like the second it falls in.
std::int64_t comparable_created_at(const Statement& row, int column) {
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
  switch (row.column_type(column)) {
    case SQLITE_INTEGER:
      return row.column_int64(column);
    case SQLITE_FLOAT: {
      const double seconds = std::floor(row.column_double(column));
      if (seconds <= static_cast<double>(kLowest))
        return kLowest;
      if (seconds >= static_cast<double>(kHighest))
        return kHighest;
      return static_cast<std::int64_t>(seconds);
    }
    case SQLITE_NULL:
      return kLowest;
    default:
      return kHighest;
  }
}

StoreResult<Task> read_task(const Statement& row) {
  RowReader reader(row, "tasks");
  Task task;
  task.id = reader.text(kId, "id");
  if (!task.id.empty())
    reader.name_row(task.id);
  task.mode = mode_from_stored_text(reader.text(kMode, "mode"));
  task.prompt = reader.text(kPrompt, "prompt");
  if (task.prompt.size() > kMaxPromptBytes)
    task.prompt = std::string(bounded_prompt(task.prompt));
  task.resolution = reader.text(kResolution, "resolution");
  task.aspect_ratio = reader.optional_text(kAspectRatio, "aspect_ratio");
  task.status = status_from_stored_text(reader.text(kStatus, "status"));
  task.progress = static_cast<std::uint8_t>(reader.int32(kProgress, "progress") & 0xFF);
  task.image_stored = reader.text_present(kImageType, "image");
  task.error = reader.optional_text(kError, "error");
  task.response_text = reader.optional_text(kResponseText, "response_text");
  // Only the type is read: a stored list is counted when first needed.
  task.ref_count_known = !reader.text_present(kRefImageType, "ref_image");
  if (reader.error())
    return std::unexpected(*reader.error());
  task.created_at = comparable_created_at(row, kCreatedAt);
  return task;
}

// 0 stands for a count that cannot be read.
std::uint32_t read_count(sqlite3* db, std::string_view sql) {
  return with_statement(db, sql,
                        [](Statement& statement) -> StoreResult<std::uint32_t> {
                          auto row = statement.step();
                          if (!row || !*row || statement.column_type(0) != SQLITE_INTEGER)
                            return 0;
                          const std::int64_t count = statement.column_int64(0);
                          if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
                            return 0;
                          return static_cast<std::uint32_t>(count);
                        })
      .value_or(0);
}

}  // namespace

void TaskStore::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

TaskStore::TaskStore(std::unique_ptr<sqlite3, Closer> db) : db_(std::move(db)) {}
TaskStore::TaskStore(TaskStore&&) noexcept = default;
TaskStore& TaskStore::operator=(TaskStore&&) noexcept = default;
TaskStore::~TaskStore() = default;

StoreResult<TaskStore> TaskStore::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Even a failed open usually hands back a connection, which carries the reason.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  use_short_overflow_walks(db.get());
  if (auto created = execute(db.get(), kCreateTasks); !created) {
    return std::unexpected(std::move(created.error()));
  }
  (void)execute(db.get(), kAddResponseText);
  if (auto created = execute(db.get(), kCreateSavedPrompts); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return TaskStore(std::move(db));
}

StoreResult<std::vector<Task>> TaskStore::load_all_tasks() {
  return with_statement(db_.get(), kLoadAllTasks,
                        [](Statement& statement) -> StoreResult<std::vector<Task>> {
                          std::vector<Task> tasks;
                          while (true) {
                            auto row = statement.step();
                            if (!row)
                              return std::unexpected(std::move(row.error()));
                            if (!*row)
                              return tasks;
                            auto task = read_task(statement);
                            if (!task)
                              return std::unexpected(std::move(task.error()));
                            tasks.push_back(std::move(*task));
                          }
                        });
}

StoreResult<void> TaskStore::insert_task_row(const Task& task) {
  // Bound without a copy, so it is made before the statement and outlives it.
  const std::optional<std::string> ref_list =
      task.ref_images ? std::optional(reference_list_to_stored(*task.ref_images)) : std::nullopt;
  return run_statement(db_.get(), kInsertTask, [&](Statement& statement) {
    statement.bind_text(1, task.id);
    statement.bind_text(2, to_text(task.mode));
    statement.bind_text(3, task.prompt);
    statement.bind_text(4, task.resolution);
    statement.bind_optional_text(5, task.aspect_ratio);
    statement.bind_optional_text(6, ref_list);
    statement.bind_text(7, to_text(task.status));
    statement.bind_int64(8, task.progress);
    statement.bind_optional_text(9, task.image.get());
    statement.bind_optional_text(10, task.error);
    statement.bind_optional_text(11, task.response_text);
  });
}

StoreResult<std::int64_t> TaskStore::task_created_at(std::string_view id) {
  return with_row_of(db_.get(), kTaskCreatedAt, id, std::unexpected(std::string("no row")),
                     [](Statement& statement) -> StoreResult<std::int64_t> {
                       return comparable_created_at(statement, 0);
                     });
}

StoreResult<void> TaskStore::update_task_row(const Task& task) {
  return run_statement(db_.get(), kUpdateTask, [&](Statement& statement) {
    statement.bind_text(1, to_text(task.status));
    statement.bind_int64(2, task.progress);
    statement.bind_optional_text(3, task.image.get());
    statement.bind_optional_text(4, task.error);
    statement.bind_optional_text(5, task.response_text);
    statement.bind_text(6, task.id);
  });
}

StoreResult<void> TaskStore::delete_task_row(std::string_view id) {
  return run_statement(db_.get(), kDeleteTask,
                       [&](Statement& statement) { statement.bind_text(1, id); });
}

// Reading a data URL of megabytes through a SELECT has SQLite copy the whole chain of overflow
// pages into a value of its own, which is then copied again, all under the database lock;
// sqlite3_blob_read copies the pages straight into the one string returned (bench/README.md,
// what the first load costs).
StoreResult<std::optional<std::string>> TaskStore::load_task_image(std::string_view id) {
  // The rowid of a row that holds an image; nullopt when there is no row or no image.
  auto found = with_row_of(db_.get(), kFindTaskImage, id, std::nullopt,
                           [&](Statement& statement) -> StoreResult<std::optional<std::int64_t>> {
                             RowReader reader(statement, "tasks");
                             reader.name_row(id);
                             const bool stored = reader.text_present(1, "image");
                             if (reader.error())
                               return std::unexpected(*reader.error());
                             if (!stored)
                               return std::nullopt;
                             return statement.column_int64(0);
                           });
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::nullopt;
  const std::int64_t rowid = **found;
  sqlite3_blob* raw_blob = nullptr;
  if (sqlite3_blob_open(db_.get(), "main", "tasks", "image", rowid, 0, &raw_blob) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_.get());
    sqlite3_blob_close(raw_blob);
    return std::unexpected(std::move(message));
  }
  const std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)> blob(raw_blob,
                                                                          &sqlite3_blob_close);
  const int size = sqlite3_blob_bytes(blob.get());
  std::string text;
  int rc = SQLITE_OK;
  // Every byte is written by the read, so the string is not zero-filled first.
  // (libstdc++ 12 may pass the capacity as the length, so the size is returned as it is.)
  text.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t) {
    rc = sqlite3_blob_read(blob.get(), data, size, 0);
    return static_cast<std::size_t>(size);
  });
  if (rc != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
  return text;
}

// The stored list of one task, handed to `use` as text while the statement holds it (a
// reference list is megabytes: it is parsed in place, never copied first); nullopt when there
// is no row or no list (`row_found`, when given, tells which).
template <class Result, class Use>
StoreResult<std::optional<Result>> with_stored_list(sqlite3* db, std::string_view id, Use use,
                                                    bool* row_found = nullptr) {
  return with_row_of(db, kFindRefImages, id, std::nullopt,
                     [&](Statement& statement) -> StoreResult<std::optional<Result>> {
                       if (row_found)
                         *row_found = true;
                       RowReader reader(statement, "tasks");
                       reader.name_row(id);
                       const std::optional<std::string_view> stored =
                           reader.optional_text_view(0, "ref_image");
                       if (reader.error())
                         return std::unexpected(*reader.error());
                       if (!stored)
                         return std::nullopt;
                       return use(*stored);
                     });
}

StoreResult<std::unordered_map<std::string, std::optional<std::uint32_t>>>
TaskStore::count_ref_images(const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::optional<std::uint32_t>> counts;
  for (const std::string& id : ids) {
    bool row_found = false;
    auto counted = with_stored_list<std::size_t>(
        db_.get(), id, [](std::string_view stored) { return count_stored_references(stored); },
        &row_found);
    if (!counted)
      return std::unexpected(std::move(counted.error()));
    if (!row_found)
      continue;
    // More strings than a count holds cannot come from a page (a message is 64 MiB at most).
    if (*counted && **counted > std::numeric_limits<std::uint32_t>::max())
      counted->reset();
    counts.emplace(id,
                   *counted ? std::optional(static_cast<std::uint32_t>(**counted)) : std::nullopt);
  }
  return counts;
}

StoreResult<SharedImages> TaskStore::load_ref_images(std::string_view id) {
  auto loaded = with_stored_list<SharedImages>(db_.get(), id, [](std::string_view stored) {
    return std::optional(reference_list_from_stored(stored));
  });
  if (!loaded)
    return std::unexpected(std::move(loaded.error()));
  return loaded->value_or(nullptr);
}

StoreResult<std::optional<std::string>> TaskStore::load_ref_image(std::string_view id,
                                                                  std::size_t index) {
  auto loaded = with_stored_list<std::string>(
      db_.get(), id, [&](std::string_view stored) { return stored_reference_at(stored, index); });
  if (!loaded)
    return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded);
}

TaskStats TaskStore::count_completed() {
  TaskStats stats;
  stats.total_completed = read_count(db_.get(), kCountTotal);
  stats.today_completed = read_count(db_.get(), kCountToday);
  stats.week_completed = read_count(db_.get(), kCountWeek);
  return stats;
}

}  // namespace corvid
