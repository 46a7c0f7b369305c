// Runs started in queue order under the live limit, against the fake service.
#include <gtest/gtest.h>

#include <memory>

#include "engine_harness.hpp"
#include "message_recorder.hpp"
#include "support/fake_service.hpp"

namespace corvid::test {
namespace {

class SchedulerOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeService>(FakeService::start()); }
  static void TearDownTestSuite() { fake_.reset(); }

  // Each task's call takes `delay_ms` at the fake.
  std::vector<std::string> add_tasks(EngineHarness& engine, int count, int delay_ms) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(engine.add_task("task " + std::to_string(i) +
                                    " [[fake:delay_ms=" + std::to_string(delay_ms) + "]]"));
    }
    return ids;
  }

  static std::unique_ptr<FakeService> fake_;
};

std::unique_ptr<FakeService> SchedulerOrder::fake_;

struct LimitCase {
  std::uint64_t limit;
  int tasks;
};

class FixedLimit : public SchedulerOrder, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FixedLimit, StartsInOrderAndNeverExceedsTheLimit) {
  const auto [limit, count] = GetParam();
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), limit);
  auto ids = add_tasks(engine, count, 1500);  // all `limit` start before the first ends
  ASSERT_TRUE(engine.wait_idle(60s));

  auto timeline = run_timeline(engine.recorder().snapshot());
  EXPECT_EQ(start_order(timeline), ids);
  EXPECT_EQ(most_at_once(timeline), static_cast<int>(limit));
  // The first `limit` tasks start together, before any run ends.
  EXPECT_EQ(started_before_first_end(timeline), static_cast<int>(limit));
  for (const auto& id : ids)
    EXPECT_EQ(engine.task(id)->status, TaskStatus::completed) << id;
}

INSTANTIATE_TEST_SUITE_P(Limits, FixedLimit, ::testing::Values(LimitCase{1, 3}, LimitCase{3, 5}),
                         [](const auto& info) {
                           return "limit" + std::to_string(info.param.limit);
                         });

TEST_F(SchedulerOrder, LoweredLimitStopsNoRunAndHoldsBackTheNext) {
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 3);
  auto ids = add_tasks(engine, 3, 1500);
  ASSERT_TRUE(engine.recorder().wait_until(
      [](const auto& records) { return start_order(run_timeline(records)).size() == 3; }, 30s));
  engine.set_limit(1);
  auto later = add_tasks(engine, 1, 0);
  ASSERT_TRUE(engine.wait_idle(30s));

  auto timeline = run_timeline(engine.recorder().snapshot());
  // All three ended (none was stopped) before the fourth started.
  ASSERT_EQ(timeline.size(), 8u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(timeline[i].kind, RunEvent::Kind::start);
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(timeline[i].kind, RunEvent::Kind::end);
  EXPECT_EQ(timeline[6].task_id, later[0]);
  EXPECT_EQ(timeline[6].kind, RunEvent::Kind::start);
  for (const auto& id : ids)
    EXPECT_EQ(engine.task(id)->status, TaskStatus::completed);
}

TEST_F(SchedulerOrder, RaisedLimitTakesEffectAtOnce) {
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 1);
  // Each run lasts long enough for the raise to act well before the first one ends, also
  // on a loaded sanitizer build.
  auto ids = add_tasks(engine, 5, 5000);
  ASSERT_TRUE(engine.recorder().wait_for_status(ids[0], "processing", 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine.task(ids[1])->status, TaskStatus::queued);

  // Two more start while the first still runs: nothing has to end first.
  engine.set_limit(3);
  ASSERT_TRUE(engine.recorder().wait_for_status(ids[2], "processing", 3500ms));
  EXPECT_EQ(engine.task(ids[0])->status, TaskStatus::processing);
  EXPECT_EQ(engine.task(ids[1])->status, TaskStatus::processing);
  EXPECT_EQ(engine.task(ids[3])->status, TaskStatus::queued);
  ASSERT_TRUE(engine.wait_idle(30s));

  auto timeline = run_timeline(engine.recorder().snapshot());
  EXPECT_EQ(start_order(timeline), ids);
  EXPECT_EQ(most_at_once(timeline), 3);
  EXPECT_EQ(started_before_first_end(timeline), 3);
}

}  // namespace
}  // namespace corvid::test
