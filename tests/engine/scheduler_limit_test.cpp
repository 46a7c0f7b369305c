// The concurrency limit as the scheduler applies it, with calls that fail at once.
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefusingService =
    "http://127.0.0.1:1/v1beta/models/gemini-3-pro-image-preview:generateContent";

TEST(SchedulerLimit, ZeroAtStartUpRunsNothingUntilRaised) {
  EngineHarness engine;
  engine.start(kRefusingService, 0);
  std::string first = engine.add_task("one");
  std::string second = engine.add_task("two");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(engine.recorder().updates_of(first).empty());
  EXPECT_EQ(engine.task(second)->status, TaskStatus::queued);

  // The raise wakes the waiting scheduler; no run has to end first (none is going).
  engine.set_limit(1);
  ASSERT_TRUE(engine.recorder().wait_for_status(second, "failed", 30s));
  EXPECT_EQ(engine.task(first)->status, TaskStatus::failed);
  // Each run that was not cancelled is followed by fresh statistics, failures included.
  ASSERT_TRUE(engine.recorder().wait_for_type("stats", 2, 30s));
  ASSERT_TRUE(engine.wait_idle(30s));
  std::this_thread::sleep_for(100ms);  // time for a third, wrong one to show
  EXPECT_EQ(engine.recorder().count_of_type("stats"), 2u);
}

TEST(SchedulerLimit, CancelledOrDeletedWhileQueuedTakesItsTurnSilently) {
  EngineHarness engine;
  engine.start(kRefusingService, 0);
  std::string cancelled = engine.add_task("cancelled");
  std::string deleted = engine.add_task("deleted");
  std::string last = engine.add_task("runs");
  engine.cancel_task(cancelled);
  engine.delete_task(deleted);
  std::size_t messages_before = engine.recorder().snapshot().size();

  engine.set_limit(1);
  // Only the run of the last task publishes anything: processing, failed, stats.
  ASSERT_TRUE(engine.recorder().wait_until(
      [&](const auto& records) { return records.size() >= messages_before + 3; }, 30s));
  ASSERT_TRUE(engine.wait_idle(30s));
  std::this_thread::sleep_for(200ms);  // time for a wrong further message to show
  auto records = engine.recorder().snapshot();
  ASSERT_EQ(records.size(), messages_before + 3);
  for (std::size_t i = messages_before; i < records.size(); ++i) {
    if (records[i].message.at("type").as_string() == "task_updated") {
      EXPECT_EQ(task_of(records[i]).at("id").as_string(), last);
    }
  }
  EXPECT_EQ(records.back().message.at("type").as_string(), "stats");
  EXPECT_EQ(engine.task(cancelled)->status, TaskStatus::cancelled);
  EXPECT_FALSE(engine.task(deleted));
  EXPECT_EQ(engine.state().registry.flag_count(), 0u);
}

}  // namespace
}  // namespace corvid::test
