// core: the ground floor, shared by every other folder and including none of them.
//
// It owns the task model in this file (Task with its statuses and modes, SavedPrompt,
// TaskStats) and the small tools every layer needs: the text rules of configuration values
// (text_rules), JSON string writing (json_text), Base64 (base64), ULIDs (ulid), a value behind
// its mutex (guarded), the process's lines on the console (console), the CORVID_* test
// variables (environment_knobs), and Asio and Beast compiled once (boost_impl.cpp). Nothing
// here does I/O beyond the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid {

enum class TaskStatus : std::uint8_t {
  queued = 0,
  processing = 1,
  completed = 2,
  cancelled = 3,
  failed = 4
};
enum class TaskMode : std::uint8_t { txt2img = 0, img2img = 1 };

// A task's progress in percent: where a run starts (the ticker counts on from here) and
// where a completed task stands.
inline constexpr std::uint8_t kStartProgress = 5;
inline constexpr std::uint8_t kCompletedProgress = 100;

// Completed, cancelled and failed never change again.
constexpr bool is_final(TaskStatus s) {
  return static_cast<std::uint8_t>(s) >= 2;
}

std::string_view to_text(TaskStatus s);
std::string_view to_text(TaskMode m);
// Texts read back from the store: anything unknown is failed / txt2img.
TaskStatus status_from_stored_text(std::string_view text);
TaskMode mode_from_stored_text(std::string_view text);

// Reference images and result images are megabytes of data URL text; they are shared
// immutably so that copying a Task (for a message or a list page) never copies them.
using ImageList = std::vector<std::string>;
using SharedImages = std::shared_ptr<const ImageList>;
using SharedText = std::shared_ptr<const std::string>;

struct Task {
  std::string id;
  TaskMode mode = TaskMode::txt2img;
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  // How many reference images the task has; nullopt: it has no list. Pages see the images as
  // paths of the reference route, never as bytes (the store alone holds them).
  std::optional<std::uint32_t> ref_count;
  TaskStatus status = TaskStatus::queued;
  std::uint8_t progress = 0;
  SharedText image;  // null: no image in this value (the registry never holds image bytes)
  std::optional<std::string> error;
  bool has_image = false;  // set only in task-list copies
  std::optional<std::string> response_text;

  // Registry bookkeeping, never written to pages: whether the store holds a result image
  // for this task. The registry keeps no image bytes; the store is where images live.
  bool image_stored = false;
  // The row's `created_at` as the statistics compare it with a time in whole seconds (see
  // TaskStore::load_all_tasks); the registry counts its statistics from it.
  std::int64_t created_at = 0;
  // Registry bookkeeping: false for a task loaded at start-up whose stored list has not been
  // counted yet (ref_count then means nothing).
  bool ref_count_known = true;
  // The reference images themselves, only on their way from a page to the store and in the
  // copy a run builds its request from; never kept in the registry, never written to pages.
  SharedImages ref_images;
};

// A prompt, of a task or of a saved prompt, holds at most this many bytes of UTF-8: the
// service reads no more than that, and a page of prompts stays far below a page's queue bound.
inline constexpr std::size_t kMaxPromptBytes = 65536;

// `text` cut to its first kMaxPromptBytes bytes, at a character boundary (a cut never leaves
// part of a UTF-8 sequence behind); shorter texts unchanged. For prompts an older program
// stored without the bound.
std::string_view bounded_prompt(std::string_view text);

struct SavedPrompt {
  std::string id;
  std::string prompt;
  std::int64_t created_at = 0;
};

struct TaskStats {
  std::uint32_t total_completed = 0;
  std::uint32_t today_completed = 0;
  std::uint32_t week_completed = 0;
};

}  // namespace corvid
