#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvid {

// The one-process-per-store rule. Two servers in one folder would load the same tasks, run
// the queued ones twice on the paid service and fail each other's running ones; so start-up
// takes an exclusive flock on a lock file beside the store before it opens the store, and
// holds it until the process exits (the kernel drops it then, however the process ends).
class StoreLock {
 public:
  // Why the lock was not taken.
  struct Refusal {
    bool held_elsewhere;      // another process holds it; otherwise the file failed
    std::string description;  // the system's description when the file failed
  };

  // Creates `lock_file` if needed and locks it without waiting.
  static std::expected<StoreLock, Refusal> acquire(const std::filesystem::path& lock_file);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvid
