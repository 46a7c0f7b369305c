#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace corvid {

// A number of bytes that jobs of one kind may hold at the same time, shared by every thread
// that runs them. A job states up front the most it will hold and gets a Reservation, waiting
// (blocking its thread) until the bytes fit beside those already reserved; the bytes come back
// when the Reservation is destroyed. Waiting jobs are admitted in the order they asked, so a
// large job is not passed over for ever by a stream of small ones. A job larger than the whole
// budget waits until nothing else is reserved and then runs alone.
//
// Waiting blocks the calling thread: call reserve() only on threads made for such work (the
// image pools), never on a network thread.
class MemoryBudget {
 public:
  // Held bytes of one job. Move-only; destroying it (or release()) gives them back.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    void release() noexcept;

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  explicit MemoryBudget(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit (or, larger than the capacity, until nothing else is held) and
  // every job that asked earlier has been admitted. The budget must outlive the Reservation.
  Reservation reserve(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  // The bytes reserved now, and the most ever reserved at once.
  std::uint64_t reserved() const;
  std::uint64_t peak_reserved() const;

 private:
  void give_back(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reserved_ = 0;        // under mutex_
  std::uint64_t peak_ = 0;            // under mutex_
  std::uint64_t next_ticket_ = 0;     // under mutex_: the turn of the next job to ask
  std::uint64_t serving_ticket_ = 0;  // under mutex_: the turn of the job admitted next
};

}  // namespace corvid
