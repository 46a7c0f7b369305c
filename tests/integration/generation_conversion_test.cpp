// Large results convert without holding up the pages' messages.
#include <boost/json.hpp>

#include "core/base64.hpp"
#include "integration/generation_fixture.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using GenerationConversion = GenerationTest;

TEST_F(GenerationConversion, PagesAreAnsweredWhileThreeLargeImagesConvert) {
  start(3);
  auto page = open_page();
  const std::string behaviour = image_answer_behaviour(base64_encode(make_jpeg(2048, 2048)));
  // The array holds one answer for each of the three tasks added below, all with the same
  // 2048x2048 JPEG.
  fake_->queue("[" + behaviour + "," + behaviour + "," + behaviour + "]");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(page->add_task("large " + std::to_string(i)));

  // Counts matching updates over all three tasks, not tasks with a match. The wait tests it after
  // each message, so it sees the total reach exactly 3.
  auto count = [&](auto matches) {
    int n = 0;
    for (const auto& id : ids) {
      for (const auto& update : page->updates_of(id))
        n += matches(update) ? 1 : 0;
    }
    return n;
  };
  auto arrived = [](const auto& update) { return progress_of(update) == 80; };
  auto stored = [](const auto& update) { return status_of(update) == "completed"; };
  ASSERT_TRUE(page->read_until([&](const auto&) { return count(arrived) == 3; }, 20s));
  // Messages are logged in reading order, so a "completed" found here came before the third task
  // reached 80.
  ASSERT_EQ(count(stored), 0) << "a conversion ended before the others had begun";

  // Three answers while all three are still converting.
  for (int i = 0; i < 3; ++i) {
    // Taken before sending, so that a task_list from an earlier round cannot satisfy this one;
    // each round waits for its own answer.
    std::size_t from = page->log().size();
    page->send({{"type", "get_task_list"}});
    ASSERT_TRUE(page->read_until(
        [&](const auto&) { return page->count_after(from, "task_list") == 1; }, 20s));
  }
  // Still zero means all three answers stand in the log ahead of the first "completed"; no timing
  // is compared.
  EXPECT_EQ(count(stored), 0);

  ASSERT_TRUE(page->read_until([&](const auto&) { return count(stored) == 3; }, 60s));
  for (const auto& id : ids) {
    auto updates = page->updates_of(id);
    const auto& task = task_of(updates.back());
    EXPECT_TRUE(std::string_view(task.at("image").as_string()).starts_with("data:image/webp"));
  }
}

}  // namespace
}  // namespace corvid::test
