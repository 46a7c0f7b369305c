// Whole runs through the real executable: the request the service receives, progress as the
// pages see it, every outcome and failure text, image conversion and its fallback.
#include <boost/json.hpp>

#include "core/base64.hpp"
#include "integration/generation_fixture.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kWebpLabel = "data:image/webp;base64,";
constexpr std::string_view kJpegLabel = "data:image/jpeg;base64,";

using GenerationRun = GenerationTest;

TEST_F(GenerationRun, EditTaskSendsItsRequestAndProgressesToCompletion) {
  start(3);
  auto page = open_page();
  // The answer comes 1.5 s after the second tick is due, so a late timer still ticks first.
  const std::string prompt = "把乌鸦画成蓝色 [[fake:delay_ms=7500]]";
  std::vector<std::string> refs{"data:image/png;base64,iVBORw0KGgo=", "no-comma-here",
                                "data:image/jpeg;base64,/9j/4AAQ"};
  std::string id = page->add_task(prompt, "img2img", refs, "4k");
  ASSERT_TRUE(page->read_until_status(id, "completed", 60s));
  ASSERT_TRUE(page->read_until(
      [](const auto& log) { return !log.empty() && log.back().message.at("type") == "stats"; },
      30s));

  // One POST to the configured endpoint with the key and the body built from the task.
  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1beta/models/gemini-3-pro-image-preview:generateContent");
  EXPECT_EQ(received[0].header("x-goog-api-key"), "e2e-key");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].body,
            R"({"contents":[{"parts":[{"text":"把乌鸦画成蓝色 [[fake:delay_ms=7500]]"},)"
            R"({"inline_data":{"data":"iVBORw0KGgo=","mime_type":"image/jpeg"}},)"
            R"({"inline_data":{"data":"no-comma-here","mime_type":"image/jpeg"}},)"
            R"({"inline_data":{"data":"/9j/4AAQ","mime_type":"image/jpeg"}}],"role":"user"}],)"
            R"("generationConfig":{"imageConfig":{"aspectRatio":"16:9","imageSize":"4K"},)"
            R"("responseModalities":["TEXT","IMAGE"]}})");

  // 5 at the start, +5 every 3 s while the service works, 80 once the image is in, 100.
  auto updates = page->updates_of(id);
  std::vector<int> progress;
  for (const auto& update : updates)
    progress.push_back(progress_of(update));
  EXPECT_EQ(progress, (std::vector<int>{5, 10, 15, 80, 100}));
  ASSERT_EQ(updates.size(), 5u);
  // Tick n is due 3n s after the start, however late the tick before it came; a busy machine
  // delays a timer and a frame but never brings one early.
  for (std::size_t n = 1; n < 3; ++n) {
    EXPECT_GT(updates[n].at - updates[0].at, n * 3000ms - 250ms) << n;
    EXPECT_LT(updates[n].at - updates[0].at, n * 3000ms + 1500ms) << n;
  }
  // Every update carries the whole task, reference images included.
  for (const auto& update : updates) {
    EXPECT_EQ(task_of(update).at("ref_images").as_array().size(), 3u);
  }
  const auto& done = task_of(updates.back());
  EXPECT_EQ(done.at("status").as_string(), "completed");
  EXPECT_TRUE(std::string_view(done.at("image").as_string()).starts_with(kWebpLabel));
  EXPECT_EQ(page->log().back().message.at("type").as_string(), "stats");
  EXPECT_EQ(page->log().back().message.at("total_completed").as_int64(), 1);
  EXPECT_EQ(query_rows(db(), "SELECT status || ' ' || progress FROM tasks"),
            std::vector<std::string>{"completed 100"});
}

TEST_F(GenerationRun, JpegAnswerIsStoredAsLosslessWebpOfTheSamePixels) {
  start(3);
  auto page = open_page();
  auto jpeg = make_jpeg(640, 360);
  fake_->queue(image_answer_behaviour(base64_encode(jpeg)));
  std::string id = page->add_task("pixels");
  ASSERT_TRUE(page->read_until_status(id, "completed", 20s));

  std::string image(task_of(page->updates_of(id).back()).at("image").as_string());
  ASSERT_TRUE(image.starts_with(kWebpLabel));
  auto webp = base64_decode(std::string_view(image).substr(kWebpLabel.size()));
  ASSERT_TRUE(webp);
  EXPECT_TRUE(is_lossless_webp(*webp));
  RgbImage stored = decode_webp(*webp);
  RgbImage original = decode_jpeg(jpeg);
  EXPECT_EQ(stored.width, 640);
  EXPECT_EQ(stored.height, 360);
  EXPECT_TRUE(stored.pixels == original.pixels);
  EXPECT_EQ(query_rows(db(), "SELECT image FROM tasks"), std::vector<std::string>{image});
  EXPECT_EQ(server_errors(), "");
}

struct Expected {
  std::string directive;
  std::string status;
  int progress;
  std::string error_prefix = {};
  std::string text = {};
  std::string image_prefix = {};
};

TEST_F(GenerationRun, EveryOutcomeIsStoredWithItsText) {
  const std::vector<Expected> cases{
      {"status=401", "failed", 5, "API 错误: 401 Unauthorized"},
      {"status=429", "failed", 5, "API 错误: 429 Too Many Requests"},
      {"status=500", "failed", 5, "API 错误: 500 Internal Server Error"},
      {"status=599", "failed", 5, "API 错误: 599 <unknown status code>"},
      {"drop=before_status", "failed", 5, "请求失败: "},
      {"drop=mid_body", "failed", 5, "解析响应失败: "},
      {"shape=not_json", "failed", 5, "解析响应失败: "},
      {"shape=candidates_empty", "failed", 5, "响应格式错误: 缺少 parts"},
      {"shape=parts_not_array", "failed", 5, "响应格式错误: 缺少 parts"},
      {"shape=parts_empty", "failed", 5, "响应中未找到图片或文本数据"},
      {"parts=inline_without_data", "failed", 5, "响应中未找到图片或文本数据"},
      {"parts=text:only words", "completed", 100, "", "only words"},
      {"parts=text:a|text:b", "completed", 100, "", "a\nb"},
      {"parts=text:a|image:webp:16x8", "completed", 100, "", "", std::string(kWebpLabel)},
      {"parts=image:lossless_webp:9x7", "completed", 100, "", "", std::string(kWebpLabel)},
      {"parts=image:png", "completed", 100, "", "", std::string(kJpegLabel) + "iVBORw0KGgo"},
      {"parts=bad_base64", "completed", 100, "", "", std::string(kJpegLabel) + "@@not*base64@@"},
  };
  start(20);
  auto page = open_page();
  std::vector<std::string> ids;
  for (const auto& c : cases)
    ids.push_back(page->add_task("outcome [[fake:" + c.directive + "]]"));
  // Each run ends with fresh statistics, failed runs included.
  ASSERT_TRUE(page->read_until(
      [&](const auto&) { return page->count_after(0, "stats") == cases.size(); }, 120s));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Expected& c = cases[i];
    SCOPED_TRACE(c.directive);
    auto updates = page->updates_of(ids[i]);
    ASSERT_FALSE(updates.empty());
    const auto& task = task_of(updates.back());
    EXPECT_EQ(task.at("status").as_string(), c.status);
    EXPECT_EQ(progress_of(updates.back()), c.progress);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(task.at("error").is_null());
    } else {
      EXPECT_TRUE(std::string_view(task.at("error").as_string()).starts_with(c.error_prefix))
          << task.at("error");
    }
    if (c.text.empty()) {
      EXPECT_FALSE(task.contains("response_text"));
    } else {
      EXPECT_EQ(task.at("response_text").as_string(), c.text);
    }
    if (c.image_prefix.empty()) {
      EXPECT_FALSE(task.contains("image"));
    } else {
      EXPECT_TRUE(std::string_view(task.at("image").as_string()).starts_with(c.image_prefix));
    }
    // The row holds what the pages were told.
    auto row = query_rows(db(),
                          "SELECT status || ' ' || progress || ' ' || "
                          "coalesce(error, '-') || ' ' || coalesce(response_text, '-') "
                          "FROM tasks WHERE id = '" +
                              ids[i] + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0].starts_with(c.status + " " + std::to_string(c.progress) + " " +
                                   (c.error_prefix.empty() ? "-" : c.error_prefix)))
        << row[0];
  }

  // The two stored fallbacks left one warning line each, nothing else.
  std::string errors = server_errors(2, 30s);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("WebP 转换失败: 图片解码失败: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("WebP 转换失败: Base64 解码失败: "), std::string::npos) << errors;
  // The last statistics count the completed ones.
  const json::object* last_stats = nullptr;
  for (const auto& entry : page->log()) {
    if (entry.message.at("type") == "stats")
      last_stats = &entry.message;
  }
  ASSERT_TRUE(last_stats);
  EXPECT_EQ(last_stats->at("total_completed").as_int64(), 6);
}

}  // namespace
}  // namespace corvid::test
