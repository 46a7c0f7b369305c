// One run of a task against the fake service: progress, outcomes, conversion, cancellation.
#include <gtest/gtest.h>

#include <memory>

#include "core/base64.hpp"
#include "engine/task_request.hpp"
#include "engine_harness.hpp"
#include "genapi/generation_client.hpp"
#include "support/fake_service.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

constexpr std::string_view kWebpLabel = "data:image/webp;base64,";
constexpr std::string_view kJpegLabel = "data:image/jpeg;base64,";

class GenerationWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeService>(FakeService::start()); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->reset(); }

  static std::unique_ptr<FakeService> fake_;
};

std::unique_ptr<FakeService> GenerationWorkerTest::fake_;

std::vector<std::uint8_t> webp_bytes_of(const std::string& data_url) {
  auto bytes = base64_decode(std::string_view(data_url).substr(kWebpLabel.size()));
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST_F(GenerationWorkerTest, ProgressRisesEveryThreeSecondsUntilTheImageArrives) {
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 3);
  // The answer comes 2 s after the third tick is due, so a timer delayed by a busy machine
  // still ticks before it.
  const std::string prompt = "a slow crow [[fake:delay_ms=11000]]";
  std::string id = engine.add_task(prompt);
  Task request_task = *engine.task(id);

  ASSERT_TRUE(engine.recorder().wait_for_status(id, "processing", 5s));
  // Ticks are announced, never written: the row keeps the 5 of the start.
  ASSERT_TRUE(engine.recorder().wait_for_status(id, "processing", 5s, 10));
  EXPECT_GE(engine.task(id)->progress, 10);
  EXPECT_EQ(engine.stored_row(id)->progress, 5);
  EXPECT_EQ(engine.stored_row(id)->status, "processing");

  ASSERT_TRUE(engine.recorder().wait_for_status(id, "completed", 30s));
  // The statistics follow the run's end; waiting for them waits for the run's last message.
  ASSERT_TRUE(engine.recorder().wait_for_type("stats", 1, 30s));
  auto updates = engine.recorder().updates_of(id);
  std::vector<int> progress;
  for (const auto& update : updates)
    progress.push_back(progress_of(update));
  EXPECT_EQ(progress, (std::vector<int>{5, 10, 15, 20, 80, 100}));
  // Tick n is due 3n s after the start, whatever the earlier ticks were late by; a loaded
  // sanitizer build delays a timer but never fires it early.
  for (std::size_t n = 1; n < 4 && n < updates.size(); ++n) {
    auto since_start = updates[n].at - updates[0].at;
    EXPECT_GT(since_start, n * 3000ms - 250ms) << n;
    EXPECT_LT(since_start, n * 3000ms + 1500ms) << n;
  }
  const auto& done = task_of(updates.back());
  ASSERT_TRUE(done.contains("image"));
  std::string image(done.at("image").as_string());
  EXPECT_TRUE(image.starts_with(kWebpLabel));
  EXPECT_EQ(decode_webp(webp_bytes_of(image)).width, 8);

  auto row = engine.stored_row(id);
  EXPECT_EQ(row->status, "completed");
  EXPECT_EQ(row->progress, 100);
  EXPECT_EQ(row->image, image);
  // The registry keeps no image bytes; it knows the store has one.
  EXPECT_FALSE(engine.task(id)->image);
  EXPECT_TRUE(engine.task(id)->image_stored);

  // The last message of the run is the statistics.
  ASSERT_TRUE(engine.wait_idle(30s));
  auto records = engine.recorder().snapshot();
  ASSERT_EQ(records.back().message.at("type").as_string(), "stats");
  EXPECT_EQ(records.back().message.at("total_completed").as_int64(), 1);

  // One request with the live key and the body built from the task.
  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1beta/models/gemini-3-pro-image-preview:generateContent");
  EXPECT_EQ(received[0].header("x-goog-api-key"), "test-key");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].body, build_request_body(generation_request_for(request_task)));
}

struct OutcomeCase {
  std::string name;
  std::string directive;
  std::string status;
  int progress = 0;
  std::string error_prefix = {};  // "" when the task has no error
  std::optional<std::string> response_text = {};
  std::string image_prefix = {};    // "" when no image is stored
  std::string warning_prefix = {};  // the line expected on standard error, "" for none
};

class Outcomes : public GenerationWorkerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, AreStoredPublishedAndCounted) {
  const OutcomeCase& expected = GetParam();
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 3);
  ::testing::internal::CaptureStderr();
  std::string id = engine.add_task("outcome [[fake:" + expected.directive + "]]");
  bool ended = engine.recorder().wait_for_status(id, expected.status, 30s);
  // A warning line is printed before the run ends, and its statistics after.
  bool counted = engine.recorder().wait_for_type("stats", 1, 30s);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(counted);
  ASSERT_TRUE(engine.wait_idle(30s));

  auto updates = engine.recorder().updates_of(id);
  const auto& final_task = task_of(updates.back());
  EXPECT_EQ(progress_of(updates.back()), expected.progress);
  auto row = engine.stored_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, expected.status);
  EXPECT_EQ(row->progress, expected.progress);
  if (expected.error_prefix.empty()) {
    EXPECT_TRUE(final_task.at("error").is_null());
    EXPECT_FALSE(row->error);
  } else {
    std::string error(final_task.at("error").as_string());
    EXPECT_TRUE(error.starts_with(expected.error_prefix)) << error;
    EXPECT_EQ(row->error, error);
  }
  EXPECT_EQ(row->response_text, expected.response_text);
  if (expected.response_text) {
    EXPECT_EQ(final_task.at("response_text").as_string(), *expected.response_text);
  }
  if (expected.image_prefix.empty()) {
    EXPECT_FALSE(final_task.contains("image"));
    EXPECT_FALSE(row->image);
  } else {
    std::string image(final_task.at("image").as_string());
    EXPECT_TRUE(image.starts_with(expected.image_prefix)) << image.substr(0, 40);
    EXPECT_EQ(row->image, image);
  }
  if (expected.warning_prefix.empty()) {
    EXPECT_EQ(warnings, "");
  } else {
    EXPECT_TRUE(warnings.starts_with(expected.warning_prefix)) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  }
  // Statistics follow every run that was not cancelled, failures included.
  EXPECT_EQ(engine.recorder().count_of_type("stats"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Outcomes,
    ::testing::Values(OutcomeCase{.name = "unauthorized",
                                  .directive = "status=401",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "API 错误: 401 Unauthorized"},
                      OutcomeCase{.name = "server_error",
                                  .directive = "status=500",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "API 错误: 500 Internal Server Error"},
                      OutcomeCase{.name = "dropped",
                                  .directive = "drop=before_status",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "请求失败: "},
                      OutcomeCase{.name = "not_json",
                                  .directive = "shape=not_json",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "解析响应失败: "},
                      OutcomeCase{.name = "no_candidates",
                                  .directive = "shape=candidates_empty",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "响应格式错误: 缺少 parts"},
                      OutcomeCase{.name = "no_parts",
                                  .directive = "shape=parts_empty",
                                  .status = "failed",
                                  .progress = 5,
                                  .error_prefix = "响应中未找到图片或文本数据"},
                      OutcomeCase{.name = "text",
                                  .directive = "parts=text:a|text:b",
                                  .status = "completed",
                                  .progress = 100,
                                  .response_text = "a\nb"},
                      OutcomeCase{.name = "webp",
                                  .directive = "parts=image:webp:16x8",
                                  .status = "completed",
                                  .progress = 100,
                                  .image_prefix = std::string(kWebpLabel)},
                      OutcomeCase{.name = "png",
                                  .directive = "parts=image:png",
                                  .status = "completed",
                                  .progress = 100,
                                  .image_prefix = std::string(kJpegLabel) + "iVBORw0KGgo",
                                  .warning_prefix = "WebP 转换失败: 图片解码失败: "},
                      OutcomeCase{.name = "bad_base64",
                                  .directive = "parts=bad_base64",
                                  .status = "completed",
                                  .progress = 100,
                                  .image_prefix = std::string(kJpegLabel) + "@@not*base64@@",
                                  .warning_prefix = "WebP 转换失败: Base64 解码失败: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(GenerationWorkerTest, JpegIsStoredAsLosslessWebpWithTheSamePixels) {
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 3);
  auto jpeg = make_jpeg(301, 157);
  fake_->queue(image_answer_behaviour(base64_encode(jpeg)));
  std::string id = engine.add_task("pixels");
  ASSERT_TRUE(engine.recorder().wait_for_status(id, "completed", 10s));

  auto row = engine.stored_row(id);
  ASSERT_TRUE(row && row->image);
  ASSERT_TRUE(row->image->starts_with(kWebpLabel));
  auto webp = webp_bytes_of(*row->image);
  EXPECT_TRUE(is_lossless_webp(webp));
  RgbImage stored = decode_webp(webp);
  RgbImage original = decode_jpeg(jpeg);
  EXPECT_EQ(stored.width, 301);
  EXPECT_EQ(stored.height, 157);
  EXPECT_TRUE(stored.pixels == original.pixels);
}

// What the page does to a running task, and what it must see afterwards.
enum class Interruption { cancel, remove };

class Interrupted : public GenerationWorkerTest,
                    public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, RunPublishesNothingMoreAndFreesItsSlotAtOnce) {
  EngineHarness engine;
  engine.start(fake_->endpoint_url(), 1);
  // The call would outlast the first tick (due at 3 s) by far, also on a loaded machine.
  std::string id = engine.add_task("stopped [[fake:delay_ms=30000]]");
  std::string next = engine.add_task("next");
  ASSERT_TRUE(engine.recorder().wait_for_status(id, "processing", 30s, 10));
  ASSERT_EQ(engine.task(id)->progress, 10);

  auto interrupted_at = MessageRecorder::Clock::now();
  if (GetParam() == Interruption::cancel) {
    engine.cancel_task(id);
  } else {
    engine.delete_task(id);
  }
  std::size_t seen = engine.recorder().snapshot().size();
  ASSERT_TRUE(engine.recorder().wait_for_status(next, "completed", 30s));
  ASSERT_TRUE(engine.recorder().wait_for_type("stats", 1, 30s));
  ASSERT_TRUE(engine.wait_idle(30s));

  // After the interruption's own message: only the next task's run, and its statistics.
  auto records = engine.recorder().snapshot();
  for (std::size_t i = seen; i < records.size(); ++i) {
    const auto& message = records[i].message;
    if (message.contains("task")) {
      EXPECT_EQ(message.at("task").as_object().at("id").as_string(), next);
    }
  }
  EXPECT_EQ(engine.recorder().count_of_type("stats"), 1u);
  // The interruption ended the call's transfer, so the slot came back long before the
  // service would have answered (a loose bound: this is no timing benchmark).
  auto next_start = engine.recorder().updates_of(next).front().at;
  EXPECT_LT(next_start - interrupted_at, 5s);
  EXPECT_EQ(fake_->requests().size(), 2u);

  if (GetParam() == Interruption::cancel) {
    EXPECT_EQ(engine.task(id)->status, TaskStatus::cancelled);
    EXPECT_EQ(engine.task(id)->progress, 10);
    EXPECT_EQ(engine.stored_row(id)->status, "cancelled");
    EXPECT_FALSE(engine.stored_row(id)->image);
  } else {
    EXPECT_FALSE(engine.task(id));
    EXPECT_FALSE(engine.stored_row(id));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted,
                         ::testing::Values(Interruption::cancel, Interruption::remove),
                         [](const auto& info) {
                           return info.param == Interruption::cancel ? "cancel" : "remove";
                         });

}  // namespace
}  // namespace corvid::test
