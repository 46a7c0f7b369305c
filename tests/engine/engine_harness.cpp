/*
 * Runs the engine inside the test process on a database file in its own temporary directory, with
 * its own threads driving the io_context. Tests may seed rows first, then call start(), which
 * loads them into the shared state; adding, changing or looking up tasks goes through that state
 * and so needs start() before it. Reading a stored row opens the file separately instead, so a
 * test can compare the row with the copy in memory. Teardown waits for runs to end before it stops
 * the threads and deletes the directory.
 */
#include "engine_harness.hpp"

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <stdexcept>

#include "engine/scheduler.hpp"
#include "store/task_store.hpp"

namespace corvid::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::filesystem::path fresh_directory() {
  std::random_device random;
  auto path = std::filesystem::temp_directory_path() /
              ("corvid-engine-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path);
  return path;
}

// The NULL check comes first because a std::string cannot be built from a null pointer. It also
// keeps NULL (nullopt) apart from an empty text ("").
std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

Task new_task(std::string id, std::string prompt, TaskMode mode, SharedImages ref_images) {
  Task task;
  task.id = std::move(id);
  task.mode = mode;
  task.prompt = std::move(prompt);
  task.resolution = "2k";
  task.aspect_ratio = "16:9";
  task.ref_images = std::move(ref_images);
  return task;
}

EngineHarness::EngineHarness(std::size_t io_threads)
    : directory_(fresh_directory()), io_threads_(io_threads) {}

EngineHarness::~EngineHarness() {
  // Without start() there is no state to wait on. The wait comes before stop() because runs need
  // the io threads to finish.
  if (state_) {
    (void)wait_idle(150s);
    // finish() removes the flag a moment before it gives the slot back.
    std::this_thread::sleep_for(50ms);
  }
  work_.reset();
  io_.stop();
  for (auto& thread : threads_)
    thread.join();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void EngineHarness::seed(const std::vector<Task>& tasks) {
  auto store = TaskStore::open(database_file());
  if (!store)
    throw std::runtime_error(store.error());
  for (const auto& task : tasks) {
    if (!store->insert_task_row(task))
      throw std::runtime_error("insert failed");
    // A queued task takes the insert alone; one seeded as, say, completed at 100 takes a second
    // write.
    if (task.status != TaskStatus::queued) {
      if (!store->update_task_row(task))
        throw std::runtime_error("update failed");
    }
  }
}

void EngineHarness::start(std::string api_url, std::uint64_t max_concurrent) {
  auto store = TaskStore::open(database_file());
  if (!store)
    throw std::runtime_error(store.error());
  auto loaded = store->load_all_tasks();
  if (!loaded)
    throw std::runtime_error(loaded.error());
  RuntimeConfig config;
  config.api_key = "test-key";
  config.api_url = std::move(api_url);
  config.max_concurrent = max_concurrent;
  config.port = 3004;
  state_ =
      std::make_shared<AppState>(io_.get_executor(), std::move(*store), std::move(*loaded), config);
  // Leftovers are handled before the recorder subscribes and before any io thread exists, so no
  // scheduler work overlaps with this step.
  state_->resume_leftover_tasks();
  state_->broadcaster.subscribe(recorder_);
  start_scheduler(io_, state_);
  // The guard keeps run() from returning, and the threads from ending, whenever the engine has
  // nothing to do.
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < io_threads_; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

std::string EngineHarness::add_task(std::string prompt, TaskMode mode, SharedImages ref_images) {
  Task task = new_task("", std::move(prompt), mode, std::move(ref_images));
  // Blocks until an io thread has run the coroutine, so call it from the test's thread: with a
  // single io thread, a call from there would wait for itself.
  auto id = asio::co_spawn(io_, state_->add_task(std::move(task)), asio::use_future).get();
  if (!id)
    throw std::runtime_error("the task's row was not saved");
  return *id;
}

void EngineHarness::cancel_task(const std::string& id) {
  (void)state_->registry.cancel(id);
}

void EngineHarness::delete_task(const std::string& id) {
  (void)state_->registry.remove(id);
}

void EngineHarness::set_limit(std::uint64_t limit) {
  state_->config.set_limit(limit);
}

std::optional<Task> EngineHarness::task(const std::string& id) {
  return state_->registry.find(id);
}

std::optional<EngineHarness::StoredRow> EngineHarness::stored_row(const std::string& id) {
  sqlite3* db = nullptr;
  std::optional<StoredRow> row;
  if (sqlite3_open_v2(database_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A lock held by the engine's own connection is waited out for up to 5 s instead of failing
    // the read at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT status, progress, image, error, response_text FROM tasks WHERE id = ?1";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        row.emplace();
        row->status = column_text(statement, 0).value_or("");
        row->progress = sqlite3_column_int(statement, 1);
        row->image = column_text(statement, 2);
        row->error = column_text(statement, 3);
        row->response_text = column_text(statement, 4);
      }
    }
    // Reached with a null statement when prepare failed, which SQLite accepts. The caller then
    // gets nullopt, the same as for an id without a row.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return row;
}

bool EngineHarness::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polled every 20 ms. A task still queued holds a flag too, so with a limit of 0 this can run
    // into the timeout.
    if (state_->registry.flag_count() == 0)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace corvid::test
