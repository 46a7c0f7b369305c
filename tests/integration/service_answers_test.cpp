// The answers the real service gives beyond a plain image, through the real executable: the
// thoughts a model sends before its answer, refusals, error explanations, compressed answers
// and the aspect ratio the service does not know.
#include <boost/json.hpp>

#include "core/base64.hpp"
#include "integration/generation_fixture.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Image answers are stored as a data URL. The label is checked first and its length then marks
// where the base64 text begins.
constexpr std::string_view kWebpLabel = "data:image/webp;base64,";

using ServiceAnswers = GenerationTest;

// Builds one element of a "parts" array. The image part sits one level down, under "json", while
// the text parts in these tests are written flat.
json::object inline_image(const std::vector<std::uint8_t>& jpeg, bool thought) {
  json::object part{
      {"inlineData", json::object{{"mimeType", "image/jpeg"}, {"data", base64_encode(jpeg)}}}};
  // A final image carries no "thought" key at all, rather than one set to false.
  if (thought)
    part["thought"] = true;
  return json::object{{"json", std::move(part)}};
}

// Reads the database file itself, so a test sees what was persisted and not just what the page was
// told. NULL comes back as "-", and an id that doesn't match exactly one row as "(no row)", so the
// two can't be confused. `column` is pasted in as SQL, so pass a plain column name.
std::string stored_column(const std::filesystem::path& db, const std::string& column,
                          const std::string& id) {
  auto rows =
      query_rows(db, "SELECT coalesce(" + column + ", '-') FROM tasks WHERE id = '" + id + "'");
  return rows.size() == 1 ? rows[0] : "(no row)";
}

// The three images differ in size (32x32, 48x48, 96x40), so the stored dimensions alone show
// whether a draft was kept by mistake.
TEST_F(ServiceAnswers, TheFinalImageIsStoredNotADraft) {
  const auto draft = make_jpeg(32, 32);
  const auto second_draft = make_jpeg(48, 48);
  const auto final_image = make_jpeg(96, 40);
  struct Case {
    std::string name;
    json::array parts;
  };
  // The first case puts text before and between the images. In the second the final image has an
  // extra "thoughtSignature" key, which must not make it count as a thought.
  const Case cases[] = {
      {"two drafts first",
       {json::object{{"thought", true}, {"text", "Sketching the crow."}}, inline_image(draft, true),
        inline_image(second_draft, true), json::object{{"text", "Here it is."}},
        inline_image(final_image, false)}},
      {"signed final image",
       {inline_image(draft, true),
        json::object{{"json", json::object{{"inlineData",
                                            json::object{{"mimeType", "image/jpeg"},
                                                         {"data", base64_encode(final_image)}}},
                                           {"thoughtSignature", "c2lnbmF0dXJl"}}}}}},
  };
  start(3);
  auto page = open_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the task is added, so that the answer is waiting when the task's request
    // arrives.
    fake_->queue(json::serialize(json::object{{"parts", c.parts}}));
    const std::string id = page->add_task("drafts " + c.name);
    ASSERT_TRUE(page->read_until_status(id, "completed", 30s));
    const std::string image = stored_column(db(), "image", id);
    // This has to stop the test: on a NULL column `image` is just "-", and `substr` at 23, the
    // label's length, would throw. The message is cut to 40 characters to keep a whole image out
    // of the log.
    ASSERT_TRUE(image.starts_with(kWebpLabel)) << image.substr(0, 40);
    auto webp = base64_decode(std::string_view(image).substr(kWebpLabel.size()));
    ASSERT_TRUE(webp);
    const RgbImage stored = decode_webp(*webp);
    const RgbImage expected = decode_jpeg(final_image);
    EXPECT_EQ(stored.width, 96);
    EXPECT_EQ(stored.height, 40);
    // The expected pixels come from decoding the same JPEG, so its own loss is on both sides and
    // equality holds only if the conversion to WebP loses nothing.
    EXPECT_TRUE(stored.pixels == expected.pixels);
    // An answer with an image keeps no text, thought or not.
    EXPECT_EQ(stored_column(db(), "response_text", id), "-");
  }
}

// The "-" defaults match what `stored_column` gives for NULL, so a failing case names just its
// error and thereby also requires that no text was stored.
struct AnswerCase {
  std::string name;
  std::string behaviour;  // for the fake's queue
  std::string status;
  std::string error = "-";
  std::string text = "-";
};

TEST_F(ServiceAnswers, EachAnswerEndsItsTaskWithExactlyItsText) {
  // Errors are built as prefix, reason, then the message if there is one. The 429 case also turns
  // the newline in its message into a space, and the 403 case, whose body is HTML, ends after the
  // status text.
  const std::vector<AnswerCase> cases{
      {"thought summary and answer text",
       R"({"parts":[{"thought":true,"text":"Considering the request."},{"text":"I cannot draw that."}]})",
       "completed", "-", "I cannot draw that."},
      {"thoughts only",
       R"({"parts":[{"thought":true,"text":"Hmm."},{"thought":true,"image":"png"}]})", "failed",
       "响应中未找到图片或文本数据"},
      {"blocked prompt with its message",
       R"({"block_reason":"PROHIBITED_CONTENT","block_message":"The prompt violates the policy."})",
       "failed", "提示词被拦截: PROHIBITED_CONTENT: The prompt violates the policy."},
      {"blocked prompt", R"({"block_reason":"SAFETY"})", "failed", "提示词被拦截: SAFETY"},
      {"blocked image", R"({"shape":"no_content","finish_reason":"IMAGE_SAFETY"})", "failed",
       "未生成图片: IMAGE_SAFETY"},
      {"no image, with a message",
       R"({"shape":"parts_empty","finish_reason":"NO_IMAGE","finish_message":"No image was generated."})",
       "failed", "未生成图片: NO_IMAGE: No image was generated."},
      {"text answer despite its finish reason",
       R"({"parts":[{"text":"Only words."}],"finish_reason":"IMAGE_OTHER"})", "completed", "-",
       "Only words."},
      {"bad key",
       R"({"status":400,"error_message":"API key not valid. Please pass a valid API key."})",
       "failed", "API 错误: 400 Bad Request: API key not valid. Please pass a valid API key."},
      {"quota on one line",
       R"({"status":429,"error_message":"Quota exceeded for metric.\nPlease retry in 7s."})",
       "failed", "API 错误: 429 Too Many Requests: Quota exceeded for metric. Please retry in 7s."},
      {"error body without a message", R"({"status":403,"raw":"<html>Forbidden</html>"})", "failed",
       "API 错误: 403 Forbidden"},
      {"compressed answer", R"({"gzip":true,"parts":[{"text":"zipped words"}]})", "completed", "-",
       "zipped words"},
  };
  start(1);
  auto page = open_page();
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->queue(c.behaviour);
    const std::string id = page->add_task("answer " + c.name);
    ASSERT_TRUE(page->read_until_status(id, c.status, 30s));
    const auto updates = page->updates_of(id);
    const auto& task = task_of(updates.back());
    // A missing, null or non-string error becomes "-", so the page's last update and the database
    // column can be compared with the same expected value.
    EXPECT_EQ(task.contains("error") && task.at("error").is_string()
                  ? std::string(task.at("error").as_string())
                  : "-",
              c.error);
    EXPECT_EQ(stored_column(db(), "error", id), c.error);
    EXPECT_EQ(stored_column(db(), "response_text", id), c.text);
  }
  // Every request asked for compressed answers.
  for (const auto& request : fake_->requests()) {
    // A request without the header yields "(none)", which lacks "gzip" and so fails the check
    // below with a readable message.
    const std::string accepted = request.header("Accept-Encoding").value_or("(none)");
    EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
  }
}

TEST_F(ServiceAnswers, AutoOrNoAspectRatioLeavesTheChoiceToTheService) {
  // The comparison is on serialized text, so key order counts: "aspectRatio" comes before
  // "imageSize". The "2k" sent by the page must arrive as "2K".
  const std::pair<std::string, std::string> cases[] = {
      {"auto", R"({"imageSize":"2K"})"},
      {"", R"({"imageSize":"2K"})"},
      {"9:16", R"({"aspectRatio":"9:16","imageSize":"2K"})"},
  };
  start(1);
  auto page = open_page();
  for (const auto& [aspect, image_config] : cases) {
    SCOPED_TRACE(aspect);
    // Each round expects exactly one recorded request, so those of earlier rounds must be gone. No
    // answer is queued here; the fake's default one completes the task.
    fake_->reset();
    // The ratio makes the prompt unique, for example "ratio []" for the empty one, so the search
    // below can't pick up an earlier round's task.
    const std::string prompt = "ratio [" + aspect + "]";
    page->send({{"type", "add_task"},
                {"mode", "txt2img"},
                {"prompt", prompt},
                {"resolution", "2k"},
                {"aspect_ratio", aspect}});
    std::string id;
    ASSERT_TRUE(page->read_until(
        [&](const auto& log) {
          for (const auto& entry : log) {
            const auto& m = entry.message;
            // The type is tested first because `at` throws on a missing key, and other messages
            // need not have a "task".
            if (m.at("type") == "task_added" && m.at("task").at("prompt").as_string() == prompt) {
              id = std::string(m.at("task").at("id").as_string());
              return true;
            }
          }
          return false;
        },
        10s));
    ASSERT_TRUE(page->read_until_status(id, "completed", 30s));
    const auto received = fake_->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(
        json::serialize(json::parse(received[0].body).at("generationConfig").at("imageConfig")),
        image_config);
    // The task keeps the ratio it was sent with, for the page to show.
    EXPECT_EQ(task_of(page->updates_of(id).back()).at("aspect_ratio").as_string(), aspect);
    // For the empty ratio this expects an empty string; a NULL column would read as "-" and fail.
    EXPECT_EQ(stored_column(db(), "aspect_ratio", id), aspect);
  }
}

}  // namespace
}  // namespace corvid::test
