// Tasks an earlier process left behind: the run it was killed in fails, queued tasks run.
#include <boost/json.hpp>

#include "integration/generation_fixture.hpp"
#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using GenerationRestart = GenerationTest;

// The prompts of the generation requests the fake received, in order.
std::vector<std::string> requested_prompts(const FakeService& fake) {
  std::vector<std::string> prompts;
  for (const auto& request : fake.requests()) {
    auto body = json::parse(request.body);
    prompts.emplace_back(body.at("contents").at(0).at("parts").at(0).at("text").as_string());
  }
  return prompts;
}

std::string row_of(const std::filesystem::path& db, const std::string& id) {
  auto rows = query_rows(db,
                         "SELECT status || ' ' || progress || ' ' || coalesce(error, '-') "
                         "FROM tasks WHERE id = '" +
                             id + "'");
  return rows.empty() ? "" : rows[0];
}

TEST_F(GenerationRestart, KilledRunFailsAndQueuedTasksRunAfterTheRestart) {
  start(1);
  std::string interrupted, first, second;
  {
    auto page = open_page();
    interrupted = page->add_task("slow [[fake:delay_ms=60000]]");
    first = page->add_task("queued one");
    second = page->add_task("queued two");
    ASSERT_TRUE(page->read_until_status(interrupted, "processing", 30s));
  }
  stop();
  EXPECT_EQ(row_of(db(), interrupted), "processing 5 -");
  EXPECT_EQ(row_of(db(), first), "queued 0 -");
  fake_->reset();

  start(1);
  auto page = open_page();
  // The interrupted run is failed in the store before anything is served.
  EXPECT_EQ(row_of(db(), interrupted), "failed 5 服务重启，任务已中断");
  page->send({{"type", "get_task_list"}});
  ASSERT_TRUE(page->read_until(
      [](const auto& log) {
        return !log.empty() && log.back().message.at("type").as_string() == "task_list";
      },
      30s));
  for (const auto& task : page->log().back().message.at("tasks").as_array()) {
    if (task.at("id").as_string() != interrupted)
      continue;
    EXPECT_EQ(task.at("status").as_string(), "failed");
    EXPECT_EQ(task.at("error").as_string(), "服务重启，任务已中断");
    EXPECT_EQ(task.at("progress").as_int64(), 5);
  }

  // The queued ones run like new tasks, oldest first; the interrupted one is not run again.
  auto completed = [&] {
    return row_of(db(), first).starts_with("completed") &&
           row_of(db(), second).starts_with("completed");
  };
  ASSERT_TRUE(page->read_until([&](const auto&) { return completed(); }, 15s));
  EXPECT_EQ(requested_prompts(*fake_), (std::vector<std::string>{"queued one", "queued two"}));
  EXPECT_EQ(row_of(db(), interrupted), "failed 5 服务重启，任务已中断");
}

TEST_F(GenerationRestart, MoreLeftoversThanTheQueueHoldsDoNotHoldUpStartUp) {
  std::vector<SeedTask> seeds;
  for (int i = 0; i < 120; ++i) {
    seeds.push_back({.id = seed_id(i),
                     .prompt = "leftover " + std::to_string(i),
                     .created_at = 1'700'000'000 + i});
  }
  seed_tasks(dir_.path(), seeds);
  start(0);  // serving (the access line came) although no run can start
  auto page = open_page();

  // Cancelling a leftover works through its fresh flag; it never runs.
  page->send({{"type", "cancel_task"}, {"task_id", seed_id(3)}});
  page->send({{"type", "update_config"}, {"max_concurrent", 20}});
  ASSERT_TRUE(page->read_until(
      [&](const auto&) {
        return query_rows(db(), "SELECT count(*) FROM tasks WHERE status = 'completed'") ==
               std::vector<std::string>{"119"};
      },
      60s));
  auto prompts = requested_prompts(*fake_);
  ASSERT_EQ(prompts.size(), 119u);
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) {
    if (i != 3)
      expected.push_back("leftover " + std::to_string(i));
  }
  // With 20 at once the requests may arrive a little out of order; every one came once.
  std::sort(prompts.begin(), prompts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(prompts, expected);
  EXPECT_EQ(row_of(db(), seed_id(3)), "cancelled 0 -");
}

// The creation time decides the order after a restart, not the order the rows were written in
// (a store written by another program, a clock that was set back) nor the ids.
TEST_F(GenerationRestart, LeftoversRunAndListInCreationTimeOrder) {
  struct Row {
    int id;
    const char* prompt;
    const char* status;
    std::int64_t created_at;
  };
  // In insertion order; same second: the row written first is the older one.
  const std::vector<Row> rows = {
      {1, "third", "queued", 1'700'000'300},   {2, "first", "queued", 1'700'000'100},
      {3, "done", "completed", 1'700'000'200}, {4, "second", "queued", 1'700'000'150},
      {5, "fourth", "queued", 1'700'000'300},  {6, "zeroth", "failed", 1'700'000'050},
  };
  std::vector<SeedTask> seeds;
  for (const auto& row : rows) {
    seeds.push_back({.id = seed_id(row.id),
                     .status = row.status,
                     .prompt = row.prompt,
                     .created_at = row.created_at});
  }
  seed_tasks(dir_.path(), seeds);
  start(0);
  auto page = open_page();
  page->send({{"type", "get_task_list"}});
  ASSERT_TRUE(page->read_until([](const auto& log) { return !log.empty(); }, 5s));
  const auto& list = page->log().back().message;
  ASSERT_EQ(list.at("type").as_string(), "task_list");
  std::vector<std::string> newest_first;
  for (const auto& task : list.at("tasks").as_array())
    newest_first.emplace_back(task.at("prompt").as_string());
  EXPECT_EQ(newest_first,
            (std::vector<std::string>{"fourth", "third", "done", "second", "first", "zeroth"}));

  page->send({{"type", "update_config"}, {"max_concurrent", 1}});
  ASSERT_TRUE(page->read_until(
      [&](const auto&) {
        return query_rows(db(), "SELECT count(*) FROM tasks WHERE status = 'completed'") ==
               std::vector<std::string>{"5"};
      },
      20s));
  EXPECT_EQ(requested_prompts(*fake_),
            (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

}  // namespace
}  // namespace corvid::test
