/*
 * Checks the JSON request body built from a task: which modes send reference images, and how the
 * task's texts appear in it. Expected bodies are compared as exact strings, so key order matters
 * as well as content.
 */
#include "engine/task_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

namespace corvid {
namespace {

Task task_with(TaskMode mode, SharedImages refs) {
  Task task;
  task.mode = mode;
  task.prompt = "p";
  task.resolution = "2k";
  task.ref_images = std::move(refs);
  return task;
}

SharedImages list_of(ImageList refs) {
  return std::make_shared<const ImageList>(std::move(refs));
}

// Narrows the comparison to "contents", so tests using it don't depend on the generation settings.
std::string contents_of(const Task& task) {
  return boost::json::serialize(
      boost::json::parse(build_request_body(generation_request_for(task))).at("contents"));
}

TEST(TaskRequest, TextTaskNeverSendsReferenceImages) {
  const auto body = build_request_body(generation_request_for(
      task_with(TaskMode::txt2img, list_of({"data:image/png;base64,AAAA"}))));
  // The payload is searched for as well as the key, so image data under another field name would
  // also fail the test.
  EXPECT_EQ(body.find("inline_data"), std::string::npos);
  EXPECT_EQ(body.find("AAAA"), std::string::npos);
}

TEST(TaskRequest, EditTaskWithEmptyOrMissingListSendsOnlyThePrompt) {
  // The first case is a null pointer, the second a pointer to an empty list; both must give a lone
  // text part.
  for (const SharedImages& refs : {SharedImages{}, list_of({})}) {
    EXPECT_EQ(contents_of(task_with(TaskMode::img2img, refs)),
              R"([{"parts":[{"text":"p"}],"role":"user"}])");
  }
}

TEST(TaskRequest, EditTaskSendsItsReferencesAndEveryText) {
  Task task = task_with(TaskMode::img2img, list_of({"data:image/jpeg;base64,QUJD"}));
  task.aspect_ratio = "3:4";
  // The data URL is split into its MIME type and the base64 text after the comma, and the "2k" set
  // by task_with() is sent as "2K".
  EXPECT_EQ(build_request_body(generation_request_for(task)),
            R"({"contents":[{"parts":[{"text":"p"},)"
            R"({"inline_data":{"data":"QUJD","mime_type":"image/jpeg"}}],"role":"user"}],)"
            R"("generationConfig":{"imageConfig":{"aspectRatio":"3:4","imageSize":"2K"},)"
            R"("responseModalities":["TEXT","IMAGE"]}})");
}

}  // namespace
}  // namespace corvid
