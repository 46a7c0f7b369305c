// The request body is written as text directly: reference images are megabytes of Base64,
// and a JSON document tree would copy each of them once more.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/json_text.hpp"
#include "genapi/generation_request.hpp"
#include "genapi/unicode_upper.hpp"

namespace corvid {
namespace {

// The Base64 part of a data URL: everything after the first comma, or the whole entry.
std::string_view reference_image_data(std::string_view entry) {
  const auto comma = entry.find(',');
  return comma == std::string_view::npos ? entry : entry.substr(comma + 1);
}

}  // namespace

std::string build_request_body(const GenerationRequest& request) {
  const std::span<const std::string> references =
      request.references.first(std::min(request.references.size(), kMaxReferenceImages));

  std::size_t size = 256 + request.prompt.size() + request.resolution.size();
  for (const std::string& entry : references) {
    size += 64 + entry.size();
  }
  std::string body;
  body.reserve(size);

  // Members of every object in ascending order of their names.
  body += R"({"contents":[{"parts":[{"text":)";
  append_json_string(body, request.prompt);
  body += '}';
  for (const std::string& entry : references) {
    body += R"(,{"inline_data":{"data":)";
    append_json_string(body, reference_image_data(entry));
    body += R"(,"mime_type":"image/jpeg"}})";
  }
  body += R"(],"role":"user"}],"generationConfig":{"imageConfig":{)";
  // The service knows no ratio "auto": without the member it chooses one itself (following
  // the reference image of an edit).
  if (request.aspect_ratio && !request.aspect_ratio->empty() && *request.aspect_ratio != "auto") {
    body += R"("aspectRatio":)";
    append_json_string(body, *request.aspect_ratio);
    body += ',';
  }
  body += R"("imageSize":)";
  append_json_string(body, to_upper_unicode(request.resolution));
  body += R"(},"responseModalities":["TEXT","IMAGE"]}})";
  return body;
}

}  // namespace corvid
