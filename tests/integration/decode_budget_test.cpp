// Decompression bombs against the real executable: small JPEG files that claim 30000×5965
// pixels (537 MB decoded). Their thumbnails are decoded scaled down, many at once stay far
// below their full size, a thumbnail that failed is not made again, and their conversions share
// the process's decode budget instead of each taking its full size.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "integration/generation_fixture.hpp"
#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr int kBombWidth = 30000;
constexpr int kBombHeight = 5965;

// A sanitizer's runtime adds shadow memory for what the server touches (ThreadSanitizer's
// figures run about twice a plain build's), so a sanitizer build is held to wider bounds, each
// still far below what the fault it guards against takes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string stored_jpeg(const std::vector<std::uint8_t>& file) {
  return "data:image/jpeg;base64," + base64_encode(file);
}

RawResponse get(std::uint16_t port, const std::string& target) {
  auto response = http_exchange(port, simple_request("GET", target), false, 60s);
  if (!response)
    throw std::runtime_error("no answer to GET " + target);
  return *response;
}

using DecodeBudgetThumbnails = ServerTest;

TEST_F(DecodeBudgetThumbnails, EightDistinctBombsAtOnceStayFarBelowTheirFullSize) {
  const std::string bomb = stored_jpeg(make_grey_jpeg_bomb(kBombWidth, kBombHeight));
  std::vector<SeedTask> seeds;
  for (int n = 1; n <= 8; ++n)
    seeds.push_back({.id = seed_id(n), .status = "completed", .image = bomb, .created_at = n});
  seed_tasks(dir_.path(), seeds);
  start();
  const pid_t pid = server_->process.pid();
  const std::uint64_t before = memory_figure(pid, "VmHWM");

  std::vector<std::future<RawResponse>> answers;
  for (int n = 1; n <= 8; ++n) {
    answers.push_back(std::async(
        std::launch::async, [this, n] { return get(port_, "/api/task_thumb/" + seed_id(n)); }));
  }
  for (auto& answer : answers) {
    const RawResponse response = answer.get();
    ASSERT_EQ(response.status, 200) << response.body;
    const RgbImage thumbnail =
        decode_webp(std::vector<std::uint8_t>(response.body.begin(), response.body.end()));
    EXPECT_EQ(thumbnail.width, 640);
    EXPECT_EQ(thumbnail.height, 127);
  }
  // Decoded whole, one bomb took 1.3 GB; scaled to 1/8, all eight together take about 120 MiB
  // beyond the server's own (about 230 MiB under ThreadSanitizer).
  const std::uint64_t peak = memory_figure(pid, "VmHWM");
  EXPECT_LT(peak - before, (kSanitized ? 512 : 256) * kMiB) << "peak " << peak / kMiB << " MiB";
  expect_fresh_greeting();
}

TEST_F(DecodeBudgetThumbnails, AFailedThumbnailIsRememberedUntilItsTaskIsDeleted) {
  seed_tasks(dir_.path(),
             {{.id = seed_id(1),
               .status = "completed",
               .image = stored_jpeg(make_grey_jpeg_bomb(kBombWidth, kBombHeight, true)),
               .created_at = 1}});
  start();
  const std::string thumb = "/api/task_thumb/" + seed_id(1);
  EXPECT_EQ(get(port_, thumb).status, 404);

  // The row now holds a good image, behind the server's back: the failure is remembered, so
  // the thumbnail stays 404 without the image being read again, while the image route, which
  // reads the row, serves the new one.
  query_rows(db(), "UPDATE tasks SET image = '" + stored_jpeg(make_jpeg(800, 400)) + "'");
  EXPECT_EQ(get(port_, "/api/task_image/" + seed_id(1)).status, 200);
  EXPECT_EQ(get(port_, thumb).status, 404);

  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
  page.read_until("task_deleted");
  EXPECT_EQ(get(port_, thumb).status, 404);
  expect_fresh_greeting();
}

using DecodeBudgetConversions = GenerationTest;

// Each result is decoded at full size (537 MB) before the encoder refuses its width; without a
// shared budget five at once took 2.7 GB, with it no more than two are decoded at a time.
TEST_F(DecodeBudgetConversions, BombResultsConvertWithinTheSharedBudget) {
  constexpr int kResults = 5;
  start(kResults);
  const std::string behaviour =
      image_answer_behaviour(base64_encode(make_grey_jpeg_bomb(kBombWidth, kBombHeight)));
  std::string behaviours = "[";
  for (int i = 0; i < kResults; ++i)
    behaviours += (i == 0 ? "" : ",") + behaviour;
  fake_->queue(behaviours + "]");
  const pid_t pid = server_->process.pid();
  const std::uint64_t before = memory_figure(pid, "VmHWM");

  auto page = open_page();
  std::vector<std::string> ids;
  for (int i = 0; i < kResults; ++i)
    ids.push_back(page->add_task("bomb " + std::to_string(i)));
  for (const auto& id : ids)
    ASSERT_TRUE(page->read_until_status(id, "completed", 120s)) << id;
  for (const auto& id : ids) {
    const auto updates = page->updates_of(id);
    const auto& task = task_of(updates.back());
    EXPECT_TRUE(std::string_view(task.at("image").as_string()).starts_with("data:image/jpeg"));
  }
  const std::uint64_t peak = memory_figure(pid, "VmHWM");
  // Two at a time take about 1.0 GiB (1.2 GiB under ThreadSanitizer).
  EXPECT_LT(peak - before, (kSanitized ? 1664 : 1280) * kMiB) << "peak " << peak / kMiB << " MiB";
}

}  // namespace
}  // namespace corvid::test
