// Tasks an earlier process left behind, recovered at start-up and run through the scheduler.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_harness.hpp"
#include "support/fake_service.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

// Nothing listens on port 1 of the loopback: every call fails at once with "请求失败: ...".
constexpr const char* kRefusingService =
    "http://127.0.0.1:1/v1beta/models/gemini-3-pro-image-preview:generateContent";

Task stored_task(std::string id, TaskStatus status, std::uint8_t progress) {
  Task task = new_task(std::move(id), "left over");
  task.status = status;
  task.progress = progress;
  return task;
}

TEST(LeftoverTasks, InterruptedRunFailsAndQueuedTasksRunInCreationOrder) {
  EngineHarness engine;
  std::vector<Task> seeded;
  seeded.push_back(stored_task("A-interrupted", TaskStatus::processing, 35));
  seeded.push_back(stored_task("A-done", TaskStatus::completed, 100));
  // More than the task queue holds: start-up must still not wait for the scheduler.
  for (int i = 0; i < 130; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "Q%03d", i);
    seeded.push_back(stored_task(id, TaskStatus::queued, 0));
  }
  engine.seed(seeded);
  engine.start(kRefusingService, 0);

  // Before anything runs: the interrupted task failed in the registry and in its row, its
  // progress unchanged; the queued ones wait with a flag each.
  auto interrupted = engine.task("A-interrupted");
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->status, TaskStatus::failed);
  EXPECT_EQ(interrupted->error, "服务重启，任务已中断");
  EXPECT_EQ(interrupted->progress, 35);
  auto row = engine.stored_row("A-interrupted");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->progress, 35);
  EXPECT_EQ(row->error, "服务重启，任务已中断");
  EXPECT_EQ(engine.task("A-done")->status, TaskStatus::completed);
  EXPECT_EQ(engine.state().registry.flag_count(), 130u);

  // A leftover's fresh flag works like a new task's: cancelled, it never runs.
  engine.cancel_task("Q005");
  std::vector<std::string> expected;
  for (const auto& id : engine.state().registry.creation_order()) {
    if (id.starts_with("Q") && id != "Q005")
      expected.push_back(id);
  }

  engine.set_limit(3);
  ASSERT_TRUE(engine.wait_idle(60s));
  EXPECT_EQ(start_order(run_timeline(engine.recorder().snapshot())), expected);
  for (const auto& id : expected) {
    auto task = engine.task(id);
    ASSERT_TRUE(task) << id;
    EXPECT_EQ(task->status, TaskStatus::failed) << id;
    EXPECT_TRUE(task->error && task->error->starts_with("请求失败: ")) << id;
  }
  EXPECT_EQ(engine.task("Q005")->status, TaskStatus::cancelled);
  EXPECT_EQ(engine.task("A-interrupted")->status, TaskStatus::failed);
}

// The registry keeps no reference bytes: a leftover queued edit task reads its references
// from the store when it runs, and lists and messages of loaded tasks carry paths counted from
// the stored lists, whether a list, a change or the background pass counts them first.
TEST(LeftoverTasks, ReferencesStayInTheStoreAndAreCountedOnce) {
  auto fake = FakeService::start();
  EngineHarness engine;
  const auto with_refs = [](std::string id, TaskStatus status, ImageList refs) {
    Task task = new_task(std::move(id), "edit", TaskMode::img2img,
                         std::make_shared<const ImageList>(std::move(refs)));
    task.status = status;
    return task;
  };
  engine.seed({with_refs("A-queued", TaskStatus::queued,
                         {"data:image/png;base64,UVVFVUVE", "data:image/jpeg;base64,U0VDT05E"}),
               with_refs("B-done", TaskStatus::completed, {"a", "b", "c"}),
               with_refs("C-cancel-me", TaskStatus::queued, {"d"}),
               with_refs("D-background", TaskStatus::failed, {"e", "f"})});
  engine.start(fake.endpoint_url(), 0);
  for (const std::string id : {"A-queued", "B-done", "C-cancel-me", "D-background"}) {
    auto task = engine.task(id);
    ASSERT_TRUE(task) << id;
    EXPECT_FALSE(task->ref_images) << id;
    EXPECT_FALSE(task->ref_count_known) << id;
  }

  // A change of a task not counted yet counts it: its message carries its path.
  engine.cancel_task("C-cancel-me");
  ASSERT_TRUE(engine.recorder().wait_for_status("C-cancel-me", "cancelled", 5s));
  EXPECT_EQ(boost::json::serialize(
                task_of(engine.recorder().updates_of("C-cancel-me").back()).at("ref_images")),
            R"(["/api/task_ref/C-cancel-me/0"])");

  // A list counts what it shows (newest first: D, C, B).
  engine.state().registry.publish_page(1, 3);
  ASSERT_TRUE(engine.recorder().wait_for_type("task_list", 1, 5s));
  EXPECT_EQ(engine.task("B-done")->ref_count, 3u);
  EXPECT_EQ(engine.task("D-background")->ref_count, 2u);
  EXPECT_FALSE(engine.task("A-queued")->ref_count_known);  // not on that page

  // The background pass counts the rest.
  engine.state().registry.count_all_references();
  EXPECT_EQ(engine.task("A-queued")->ref_count, 2u);

  // The leftover run sends its stored references.
  engine.set_limit(1);
  ASSERT_TRUE(engine.recorder().wait_for_status("A-queued", "completed", 30s));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("UVVFVUVE"), std::string::npos);
  EXPECT_NE(requests[0].body.find("U0VDT05E"), std::string::npos);
  EXPECT_FALSE(engine.task("A-queued")->ref_images);
}

}  // namespace
}  // namespace corvid::test
