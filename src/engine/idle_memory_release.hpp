#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace corvid {

// Gives the allocator's free memory back (allocator::release_free_memory) once the image
// threads have had no job for a moment. Their buffers (pixels, encoder state, Base64 text) are
// megabytes each; a burst of jobs reuses the memory they free, and an idle server should not
// keep it (bench/README.md, bench_idle_memory). Releasing only after a quiet moment keeps a
// burst whose jobs arrive one by one from releasing between them.
class IdleMemoryRelease {
 public:
  static constexpr std::chrono::milliseconds kQuietTime{200};

  explicit IdleMemoryRelease(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  IdleMemoryRelease(const IdleMemoryRelease&) = delete;
  IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

  void job_started();
  // When it was the last running job, a release is set for kQuietTime later; a job that
  // starts meanwhile calls it off.
  void job_ended();

  // Held by a job while it runs.
  class Job {
   public:
    explicit Job(IdleMemoryRelease& owner) : owner_(owner) { owner_.job_started(); }
    ~Job() { owner_.job_ended(); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    IdleMemoryRelease& owner_;
  };

 private:
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::uint64_t started_ = 0;  // jobs started so far
  boost::asio::steady_timer timer_;
};

}  // namespace corvid
