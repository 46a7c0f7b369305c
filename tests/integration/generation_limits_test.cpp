// The concurrency limit through the real executable: ordered starts, and changes of the
// limit from a page.
#include <boost/json.hpp>

#include "integration/generation_fixture.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using GenerationLimits = GenerationTest;

std::vector<std::string> add_slow_tasks(GenerationPage& page, int count, int delay_ms,
                                        const std::string& label = "task") {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(page.add_task(label + " " + std::to_string(i) +
                                " [[fake:delay_ms=" + std::to_string(delay_ms) + "]]"));
  }
  return ids;
}

bool all_final(const GenerationPage& page, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto updates = page.updates_of(id);
    if (updates.empty())
      return false;
    auto status = status_of(updates.back());
    if (status != "completed" && status != "failed")
      return false;
  }
  return true;
}

void set_limit(GenerationPage& page, std::uint64_t limit) {
  page.send({{"type", "update_config"}, {"max_concurrent", limit}});
}

TEST_F(GenerationLimits, OneRunsTasksOneAfterAnotherInOrder) {
  start(1);
  auto page = open_page();
  auto ids = add_slow_tasks(*page, 3, 400);
  ASSERT_TRUE(page->read_until([&](const auto&) { return all_final(*page, ids); }, 60s));
  auto marks = run_timeline(page->log());
  EXPECT_EQ(start_order(marks), ids);
  EXPECT_EQ(most_at_once(marks), 1);
}

TEST_F(GenerationLimits, ThreeStartTogetherAndTheRestFollowInOrder) {
  start(3);
  auto page = open_page();
  // Long enough that all three are added and started before the first one ends.
  auto ids = add_slow_tasks(*page, 5, 3000);
  ASSERT_TRUE(page->read_until([&](const auto&) { return all_final(*page, ids); }, 60s));
  auto marks = run_timeline(page->log());
  EXPECT_EQ(start_order(marks), ids);
  EXPECT_EQ(most_at_once(marks), 3);
  // The first three started before any run ended.
  ASSERT_GE(marks.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(marks[i].kind, RunEvent::Kind::start);
  EXPECT_EQ(marks[3].kind, RunEvent::Kind::end);
}

TEST_F(GenerationLimits, LoweringStopsNothingAndRaisingTakesEffectAtOnce) {
  start(3);
  auto page = open_page();
  // Runs last long enough for each step below to act before any of them ends, also on a
  // loaded sanitizer build.
  auto first = add_slow_tasks(*page, 3, 3000, "first");
  ASSERT_TRUE(page->read_until(
      [&](const auto& log) { return start_order(run_timeline(log)).size() == 3; }, 30s));

  // Lowered to 1 while three run: all three go on; the next waits for all of them.
  set_limit(*page, 1);
  auto second = add_slow_tasks(*page, 4, 6000, "second");
  ASSERT_TRUE(page->read_until(
      [&](const auto& log) { return start_order(run_timeline(log)).size() == 4; }, 30s));
  auto marks = run_timeline(page->log());
  ASSERT_EQ(marks.size(), 7u);
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(marks[i].kind, RunEvent::Kind::end);
  EXPECT_EQ(marks[6].task_id, second[0]);
  for (const auto& id : first)
    EXPECT_EQ(status_of(page->updates_of(id).back()), "completed");

  // Raised to 3 while one runs: two more start without waiting for it to end.
  set_limit(*page, 3);
  ASSERT_TRUE(page->read_until(
      [&](const auto& log) { return start_order(run_timeline(log)).size() == 6; }, 4s));
  EXPECT_EQ(run_timeline(page->log()).size(), 9u);  // still no end among the new starts
  ASSERT_TRUE(page->read_until([&](const auto&) { return all_final(*page, second); }, 60s));
  marks = run_timeline(page->log());
  std::vector<std::string> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(start_order(marks), expected);
}

TEST_F(GenerationLimits, ZeroAtStartUpHoldsTasksUntilAPageRaisesIt) {
  start(0);
  auto page = open_page();
  auto ids = add_slow_tasks(*page, 2, 0);
  page->read_for(500ms);
  EXPECT_TRUE(run_timeline(page->log()).empty());
  set_limit(*page, 2);
  ASSERT_TRUE(page->read_until([&](const auto&) { return all_final(*page, ids); }, 30s));
  EXPECT_EQ(start_order(run_timeline(page->log())), ids);
}

}  // namespace
}  // namespace corvid::test
