// The shared byte budget of the image jobs: admission while bytes fit, waiting while they do
// not, jobs larger than the whole budget alone, first come first admitted, and the bytes given
// back by every way a reservation ends.
#include "core/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvid {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that could go on to have done so.
constexpr auto kSettle = 100ms;

// A thread that reserves `bytes` and holds them until told to let go.
class Holder {
 public:
  Holder(MemoryBudget& budget, std::uint64_t bytes)
      : thread_([this, &budget, bytes] {
          MemoryBudget::Reservation held = budget.reserve(bytes);
          admitted_.set_value();
          release_.get_future().wait();
        }) {}
  ~Holder() {
    if (!released_)
      release();
  }
  bool admitted_within(std::chrono::milliseconds wait) {
    return admitted_future_.wait_for(wait) == std::future_status::ready;
  }
  void release() {
    released_ = true;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> admitted_;
  std::future<void> admitted_future_ = admitted_.get_future();
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(MemoryBudgetTest, ReservationsThatFitAreAdmittedAndGiveTheirBytesBack) {
  MemoryBudget budget(100);
  {
    MemoryBudget::Reservation a = budget.reserve(60);
    MemoryBudget::Reservation b = budget.reserve(40);  // exactly full
    EXPECT_EQ(budget.reserved(), 100u);
    MemoryBudget::Reservation moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(budget.reserved(), 100u);  // a move neither frees nor doubles
    b.release();
    EXPECT_EQ(budget.reserved(), 60u);
    b.release();  // twice is harmless
    EXPECT_EQ(budget.reserved(), 60u);
    moved = budget.reserve(10);  // the assignment gives the 60 back first
    EXPECT_EQ(budget.reserved(), 10u);
  }
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_EQ(budget.peak_reserved(), 100u);
}

TEST(MemoryBudgetTest, AJobThatDoesNotFitWaitsUntilBytesComeBack) {
  MemoryBudget budget(100);
  Holder first(budget, 70);
  ASSERT_TRUE(first.admitted_within(5s));
  Holder second(budget, 40);
  EXPECT_FALSE(second.admitted_within(kSettle));
  first.release();
  EXPECT_TRUE(second.admitted_within(5s));
  EXPECT_EQ(budget.reserved(), 40u);
  EXPECT_EQ(budget.peak_reserved(), 70u);
}

TEST(MemoryBudgetTest, AJobLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  Holder small(budget, 10);
  ASSERT_TRUE(small.admitted_within(5s));
  Holder huge(budget, 250);
  EXPECT_FALSE(huge.admitted_within(kSettle));  // not beside anything
  small.release();
  ASSERT_TRUE(huge.admitted_within(5s));
  Holder after(budget, 1);
  EXPECT_FALSE(after.admitted_within(kSettle));  // nothing beside it either
  huge.release();
  EXPECT_TRUE(after.admitted_within(5s));
}

TEST(MemoryBudgetTest, WaitingJobsAreAdmittedInTheOrderTheyAsked) {
  MemoryBudget budget(100);
  Holder first(budget, 60);
  ASSERT_TRUE(first.admitted_within(5s));
  Holder large(budget, 90);  // waits for the 60
  EXPECT_FALSE(large.admitted_within(kSettle));
  Holder small(budget, 30);  // would fit now, but the large one asked first
  EXPECT_FALSE(small.admitted_within(kSettle));
  first.release();
  ASSERT_TRUE(large.admitted_within(5s));
  EXPECT_FALSE(small.admitted_within(kSettle));  // 90 + 30 do not fit
  large.release();
  EXPECT_TRUE(small.admitted_within(5s));
}

TEST(MemoryBudgetTest, ManyThreadsNeverHoldMoreThanTheBudget) {
  MemoryBudget budget(1000);
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> exceeded{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t bytes = 100 + 97 * ((t + i) % 9);
        MemoryBudget::Reservation reservation = budget.reserve(bytes);
        if (held.fetch_add(bytes) + bytes > 1000)
          exceeded = true;
        held.fetch_sub(bytes);
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(exceeded.load());
  EXPECT_LE(budget.peak_reserved(), 1000u);
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace corvid
