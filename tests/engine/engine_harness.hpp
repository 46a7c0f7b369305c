#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app_state.hpp"
#include "message_recorder.hpp"

namespace corvid::test {

// The engine as start-up assembles it, in-process: a real store file in a fresh directory,
// AppState on a multi-threaded io_context, the scheduler, and a recorder in place of the
// pages. The page's requests (add, cancel, delete, limit changes) are made as the sessions
// make them.
class EngineHarness {
 public:
  explicit EngineHarness(std::size_t io_threads = 2);
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path database_file() const { return directory_ / "corvid.db"; }

  // Rows an earlier process left behind (inserted before start()).
  void seed(const std::vector<Task>& tasks);

  // Loads the store, builds AppState, recovers leftover tasks and starts the scheduler.
  void start(std::string api_url, std::uint64_t max_concurrent);

  AppState& state() { return *state_; }
  MessageRecorder& recorder() { return *recorder_; }
  boost::asio::io_context& io() { return io_; }

  // As the session's AddTask does it; returns the new id.
  std::string add_task(std::string prompt, TaskMode mode = TaskMode::txt2img,
                       SharedImages ref_images = nullptr);
  void cancel_task(const std::string& id);
  void delete_task(const std::string& id);
  // As UpdateConfig does it for the limit, wake-up included.
  void set_limit(std::uint64_t limit);

  // The registry's copy of a task, if any.
  std::optional<Task> task(const std::string& id);
  // Status and progress as the row holds them, read through a connection of its own.
  struct StoredRow {
    std::string status;
    int progress = 0;
    std::optional<std::string> image;
    std::optional<std::string> error;
    std::optional<std::string> response_text;
  };
  std::optional<StoredRow> stored_row(const std::string& id);

  // Waits until no run is going and no flag is left (every run has ended).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path directory_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t io_threads_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<MessageRecorder> recorder_ = std::make_shared<MessageRecorder>();
};

// A task as AddTask creates it.
Task new_task(std::string id, std::string prompt, TaskMode mode = TaskMode::txt2img,
              SharedImages ref_images = nullptr);

}  // namespace corvid::test
