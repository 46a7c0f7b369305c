// The request body is written as text directly: reference images are megabytes of Base64,
// and a JSON document tree would copy each of them once more.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/json_text.hpp"
#include "genapi/generation_client.hpp"
#include "genapi/unicode_upper.hpp"

namespace corvid {
namespace {

constexpr std::size_t kMaxReferenceImages = 14;

// The Base64 part of a data URL: everything after the first comma, or the whole entry.
std::string_view reference_image_data(std::string_view entry) {
  const auto comma = entry.find(',');
  return comma == std::string_view::npos ? entry : entry.substr(comma + 1);
}

}  // namespace

std::string build_request_body(const Task& task) {
  std::span<const std::string> references;
  if (task.mode == TaskMode::img2img && task.ref_images) {
    references =
        std::span(*task.ref_images).first(std::min(task.ref_images->size(), kMaxReferenceImages));
  }

  std::size_t size = 256 + task.prompt.size() + task.resolution.size();
  for (const std::string& entry : references) {
    size += 64 + entry.size();
  }
  std::string body;
  body.reserve(size);

  // Members of every object in ascending order of their names.
  body += R"({"contents":[{"parts":[{"text":)";
  append_json_string(body, task.prompt);
  body += '}';
  for (const std::string& entry : references) {
    body += R"(,{"inline_data":{"data":)";
    append_json_string(body, reference_image_data(entry));
    body += R"(,"mime_type":"image/jpeg"}})";
  }
  body += R"(],"role":"user"}],"generationConfig":{"imageConfig":{)";
  if (task.aspect_ratio) {
    body += R"("aspectRatio":)";
    append_json_string(body, *task.aspect_ratio);
    body += ',';
  }
  body += R"("imageSize":)";
  append_json_string(body, to_upper_unicode(task.resolution));
  body += R"(},"responseModalities":["TEXT","IMAGE"]}})";
  return body;
}

}  // namespace corvid
