// Cancelling and deleting tasks through the real executable, queued and while running.
#include <boost/json.hpp>

#include "integration/generation_fixture.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using GenerationInterrupt = GenerationTest;

// Messages from index `from` on that concern task `id`.
std::size_t messages_about(const GenerationPage& page, std::size_t from, const std::string& id) {
  std::size_t count = 0;
  for (std::size_t i = from; i < page.log().size(); ++i) {
    const auto& m = page.log()[i].message;
    if (m.contains("task") && m.at("task").as_object().at("id").as_string() == id)
      ++count;
    if (m.contains("task_id") && m.at("task_id").as_string() == id)
      ++count;
  }
  return count;
}

TEST_F(GenerationInterrupt, CancelledWhileQueuedNeverRunsAndTheNextTakesItsPlace) {
  start(1);
  auto page = open_page();
  std::string running = page->add_task("running [[fake:delay_ms=1500]]");
  std::string cancelled = page->add_task("cancelled");
  std::string next = page->add_task("next");
  page->send({{"type", "cancel_task"}, {"task_id", cancelled}});
  ASSERT_TRUE(page->read_until_status(cancelled, "cancelled", 30s));
  std::size_t after_cancel = page->log().size();
  ASSERT_TRUE(page->read_until_status(next, "completed", 60s));
  page->read_for(300ms);

  EXPECT_EQ(messages_about(*page, after_cancel, cancelled), 0u);
  EXPECT_EQ(start_order(run_timeline(page->log())), (std::vector<std::string>{running, next}));
  // Two runs that were not cancelled: two statistics.
  EXPECT_EQ(page->count_after(0, "stats"), 2u);
  EXPECT_EQ(fake_->requests().size(), 2u);
}

struct Interruption {
  std::string name;
  std::string message_type;
  std::string awaited_type;  // the message that shows the interruption took effect
  std::string directive;     // how slowly the service answers: 30 s either way
};

class RunningTaskInterrupted : public GenerationTest,
                               public ::testing::WithParamInterface<Interruption> {};

TEST_P(RunningTaskInterrupted, NothingIsPublishedForItAndItsSlotReturnsAtOnce) {
  const Interruption& how = GetParam();
  start(1);
  auto page = open_page();
  // The call would outlast the first tick (due at 3 s) by far, also when a busy machine runs
  // the timer late.
  std::string id = page->add_task("interrupted " + how.directive);
  std::string next = page->add_task("next");
  ASSERT_TRUE(page->read_until(
      [&](const auto&) {
        auto updates = page->updates_of(id);
        return !updates.empty() && progress_of(updates.back()) == 10;
      },
      30s));  // one tick: progress 10

  std::size_t before = page->log().size();
  page->send({{"type", how.message_type}, {"task_id", id}});
  ASSERT_TRUE(page->read_until(
      [&](const auto& log) {
        return log.size() > before && log.back().message.at("type").as_string() == how.awaited_type;
      },
      30s));
  std::size_t after = page->log().size();
  auto interrupted_at = page->log().back().at;
  ASSERT_TRUE(page->read_until_status(next, "completed", 60s));
  page->read_for(300ms);

  // No progress, no outcome and no statistics for the interrupted run; its transfer ended,
  // so the next task started long before the slow answer was due (a loose bound, not a
  // timing benchmark).
  EXPECT_EQ(messages_about(*page, after, id), 0u);
  EXPECT_EQ(page->count_after(after, "stats"), 1u);  // the next task's
  EXPECT_EQ(page->count_after(0, "stats"), 1u);
  EXPECT_LT(page->updates_of(next).front().at - interrupted_at, 5s);
  EXPECT_EQ(fake_->requests().size(), 2u);
  auto rows = query_rows(db(),
                         "SELECT status || ' ' || progress || ' ' || coalesce(image, '-') "
                         "FROM tasks WHERE id = '" +
                             id + "'");
  if (how.message_type == "cancel_task") {
    EXPECT_EQ(rows, std::vector<std::string>{"cancelled 10 -"});
  } else {
    EXPECT_TRUE(rows.empty());
  }
}

constexpr std::string_view kSlowStatus = "[[fake:delay_ms=30000]]";
// Headers and half of an image at once, the rest 30 s later.
constexpr std::string_view kStalledBody = "[[fake:stall_ms=30000; parts=image:jpeg:256x256]]";

INSTANTIATE_TEST_SUITE_P(Cases, RunningTaskInterrupted,
                         ::testing::Values(Interruption{"cancel", "cancel_task", "task_updated",
                                                        std::string(kSlowStatus)},
                                           Interruption{"cancel_mid_body", "cancel_task",
                                                        "task_updated", std::string(kStalledBody)},
                                           Interruption{"delete", "delete_task", "task_deleted",
                                                        std::string(kSlowStatus)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvid::test
