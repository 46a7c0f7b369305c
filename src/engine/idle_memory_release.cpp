#include "engine/idle_memory_release.hpp"

#include "core/allocator.hpp"

namespace corvid {

void IdleMemoryRelease::job_started() {
  std::lock_guard lock(mutex_);
  ++running_;
  ++started_;
}

void IdleMemoryRelease::job_ended() {
  std::lock_guard lock(mutex_);
  if (--running_ != 0)
    return;
  const std::uint64_t seen = started_;
  // Setting the expiry calls off a release set before.
  timer_.expires_after(kQuietTime);
  timer_.async_wait([this, seen](boost::system::error_code ec) {
    // Called off, or the owner is going away: nothing of it may be touched.
    if (ec)
      return;
    {
      std::lock_guard lock(mutex_);
      if (running_ != 0 || started_ != seen)
        return;
    }
    allocator::release_free_memory();
  });
}

}  // namespace corvid
