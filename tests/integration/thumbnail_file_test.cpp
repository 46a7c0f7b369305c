// The thumbnail file beside the store (corvid-thumbs.db): a result's thumbnail is made when the
// result is stored and kept there across restarts, so a restarted server does not make it
// again; the row goes with its task.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "integration/generation_fixture.hpp"
#include "integration/server_probe.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

using ThumbnailFileRun = GenerationTest;

// The rows' ids of the thumbnail file, once `expected` of them are there or at the timeout:
// the row is written on an image thread just after the result is stored.
std::vector<std::string> thumbnail_ids(const std::filesystem::path& file, std::size_t expected) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(file)) {
      ids = query_rows(file, "SELECT id FROM thumbnails ORDER BY id");
      if (ids.size() >= expected)
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return ids;
}

RawResponse get(std::uint16_t port, const std::string& target) {
  auto response = http_exchange(port, simple_request("GET", target), false, 30s);
  if (!response)
    throw std::runtime_error("no answer to " + target);
  return *response;
}

TEST_F(ThumbnailFileRun, MadeWhenTheResultIsStoredAndServedFromTheFileAfterARestart) {
  start(1);
  auto page = open_page();
  fake_->queue("[" + image_answer_behaviour(base64_encode(make_jpeg(1200, 800))) + "]");
  const std::string id = page->add_task("缩略图");
  ASSERT_TRUE(page->read_until_status(id, "completed", 30s));
  const auto file = dir_ / "corvid-thumbs.db";
  ASSERT_EQ(thumbnail_ids(file, 1), std::vector<std::string>{id});
  EXPECT_EQ(query_rows(file, "SELECT substr(image, 1, 4) || substr(image, 9, 4) FROM thumbnails"),
            std::vector<std::string>{"RIFFWEBP"});
  const RawResponse before = get(server_->port, "/api/task_thumb/" + id);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(query_rows(file, "SELECT length(image) FROM thumbnails"),
            std::vector<std::string>{std::to_string(before.body.size())});
  page.reset();
  stop();

  // The stored result no longer decodes: only the kept thumbnail can still be served.
  query_rows(db(), "UPDATE tasks SET image = 'data:image/webp;base64,@@@@' WHERE id = '" + id +
                       "' RETURNING id");
  start(1);
  const RawResponse after = get(server_->port, "/api/task_thumb/" + id);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(after.header("content-type"), "image/webp");
  EXPECT_EQ(get(server_->port, "/api/task_image/" + id).status, 404);
  // corvid.db itself has no table of thumbnails.
  EXPECT_EQ(query_rows(db(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"saved_prompts", "tasks"}));
}

}  // namespace
}  // namespace corvid::test
