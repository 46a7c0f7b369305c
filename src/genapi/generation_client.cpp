#include "genapi/generation_client.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/environment_knobs.hpp"
#include "genapi/http_client.hpp"
#include "genapi/http_status_text.hpp"

namespace corvid {
namespace {

constexpr std::size_t kMaxAnswerDepth = 1000;
// The longest service message kept in a failure text, in Unicode code points.
constexpr std::size_t kMaxServiceMessageLength = 300;
constexpr std::string_view kNoParts = "响应格式错误: 缺少 parts";
constexpr std::string_view kNothingFound = "响应中未找到图片或文本数据";

FailureOutcome failure(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return FailureOutcome{std::move(text)};
}

// Members this system never reads may nest deeper than the parser's default of 32 and must
// not make a valid answer unreadable. The parser recurses once per level, so the limit stays
// far below what a thread's stack holds (also in sanitizer builds).
boost::json::parse_options answer_parse_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  return options;
}

const boost::json::string* string_member(const boost::json::value* object, std::string_view name) {
  const auto* members = object == nullptr ? nullptr : object->if_object();
  const auto* member = members == nullptr ? nullptr : members->if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

const boost::json::value* first_candidate(const boost::json::value& answer) {
  const auto* root = answer.if_object();
  const auto* candidates = root == nullptr ? nullptr : root->if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) {
    return nullptr;
  }
  return &candidates->get_array().front();
}

// The message on one line (each CR, LF and tab one space), at most 300 code points: a longer
// one keeps its first 299 and ends in "…". The text is valid UTF-8 (the parser checks it),
// so a code point starts at every byte that is not a continuation byte.
std::string one_line_message(std::string_view message) {
  const auto starts_code_point = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  };
  const auto total = static_cast<std::size_t>(std::ranges::count_if(message, starts_code_point));
  std::string line;
  line.reserve(message.size());
  std::size_t code_points = 0;
  for (const char c : message) {
    if (starts_code_point(c) && ++code_points == kMaxServiceMessageLength &&
        total > kMaxServiceMessageLength) {
      line += "…";
      break;
    }
    line += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  return line;
}

// The service's own explanation of an error status: `error.message` of a JSON body. Empty
// when the body is anything else (or the message is empty).
std::string service_error_message(const std::string& body) {
  if (body.empty()) {
    return {};
  }
  boost::json::monotonic_resource arena;
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(body, error, &arena, answer_parse_options());
  if (error) {
    return {};
  }
  const auto* root = parsed.if_object();
  const auto* message =
      string_member(root == nullptr ? nullptr : root->if_contains("error"), "message");
  return message == nullptr ? std::string() : one_line_message(*message);
}

// Why the service gave nothing: a blocked prompt, or a first candidate that finished for
// another reason than "STOP" (a safety block, recitation, no image, ...). nullopt when the
// answer says neither.
std::optional<std::string> refusal_text(const boost::json::value& answer) {
  const auto with_message = [](std::string text, const boost::json::string* message) {
    if (message != nullptr && !message->empty()) {
      text += ": ";
      text += *message;
    }
    return text;
  };
  const auto* root = answer.if_object();
  const auto* feedback = root == nullptr ? nullptr : root->if_contains("promptFeedback");
  if (const auto* block = string_member(feedback, "blockReason")) {
    return with_message("提示词被拦截: " + std::string(*block),
                        string_member(feedback, "blockReasonMessage"));
  }
  const boost::json::value* candidate = first_candidate(answer);
  const auto* finish = string_member(candidate, "finishReason");
  if (finish != nullptr && *finish != "STOP") {
    return with_message("未生成图片: " + std::string(*finish),
                        string_member(candidate, "finishMessage"));
  }
  return std::nullopt;
}

// candidates[0].content.parts, when every step of the way is there.
const boost::json::array* find_parts(const boost::json::value& answer) {
  const boost::json::value* first = first_candidate(answer);
  const auto* candidate = first == nullptr ? nullptr : first->if_object();
  if (candidate == nullptr) {
    return nullptr;
  }
  const auto* content = candidate->if_contains("content");
  if (content == nullptr || !content->is_object()) {
    return nullptr;
  }
  const auto* parts = content->get_object().if_contains("parts");
  return parts == nullptr ? nullptr : parts->if_array();
}

// A thought of the model before its answer: a summary of its reasoning as text, or a draft
// image. Only `"thought": true` marks one; a `thoughtSignature` alone does not.
bool is_thought(const boost::json::object& part) {
  const auto* thought = part.if_contains("thought");
  return thought != nullptr && thought->is_bool() && thought->get_bool();
}

GenerationOutcome outcome_of_parts(const boost::json::array& parts) {
  // The first image of the answer wins over everything else.
  for (const boost::json::value& part : parts) {
    const auto* object = part.if_object();
    if (object == nullptr || is_thought(*object)) {
      continue;
    }
    const auto* inline_data = object->if_contains("inlineData");
    if (inline_data == nullptr || !inline_data->is_object()) {
      continue;
    }
    const auto* data = inline_data->get_object().if_contains("data");
    if (data != nullptr && data->is_string()) {
      return ImageOutcome{std::string(data->get_string())};
    }
  }
  std::string text;
  bool found_text = false;
  for (const boost::json::value& part : parts) {
    const auto* object = part.if_object();
    const auto* member =
        object == nullptr || is_thought(*object) ? nullptr : object->if_contains("text");
    if (member == nullptr || !member->is_string()) {
      continue;
    }
    if (found_text) {
      text += '\n';
    }
    text += member->get_string();
    found_text = true;
  }
  if (found_text) {
    return TextOutcome{std::move(text)};
  }
  return FailureOutcome{std::string(kNothingFound)};
}

GenerationOutcome outcome_of_reply(const HttpReply& reply) {
  if (reply.status == 0) {
    return failure("请求失败: ", reply.failure.value_or("未收到响应"));
  }
  if (reply.status < 200 || reply.status > 299) {
    FailureOutcome status_failure =
        failure("API 错误: " + std::to_string(reply.status) + " ",
                http_reason_phrase(reply.status).value_or("<unknown status code>"));
    if (const std::string message = service_error_message(reply.body); !message.empty()) {
      status_failure.text += ": ";
      status_failure.text += message;
    }
    return status_failure;
  }
  if (reply.failure) {
    return failure("解析响应失败: ", *reply.failure);
  }
  // A monotonic arena: an answer is parsed once, read once and dropped, and it may hold an
  // image of tens of megabytes.
  boost::json::monotonic_resource arena;
  boost::system::error_code error;
  const boost::json::value answer =
      boost::json::parse(reply.body, error, &arena, answer_parse_options());
  if (error) {
    return failure("解析响应失败: ", error.message());
  }
  const boost::json::array* parts = find_parts(answer);
  GenerationOutcome outcome =
      parts == nullptr ? FailureOutcome{std::string(kNoParts)} : outcome_of_parts(*parts);
  // An answer without an image or a text may say why: a refusal is told as one.
  if (std::holds_alternative<FailureOutcome>(outcome)) {
    if (auto refusal = refusal_text(answer)) {
      return FailureOutcome{std::move(*refusal)};
    }
  }
  return outcome;
}

}  // namespace

boost::asio::awaitable<GenerationOutcome> call_generation_service(HttpClient& client,
                                                                  std::string api_url,
                                                                  std::string api_key,
                                                                  std::string body,
                                                                  std::stop_token stop) {
  HttpPostRequest request{
      .url = std::move(api_url),
      .headers = {{"x-goog-api-key", std::move(api_key)}, {"Content-Type", "application/json"}},
      .body = std::move(body),
      .stop = std::move(stop),
  };
  const HttpReply reply =
      co_await async_post(client, std::move(request), boost::asio::use_awaitable);
  co_return outcome_of_reply(reply);
}

std::string ca_file_from_environment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return value;
    }
  }
  return {};
}

HttpClientOptions service_client_options() {
  return HttpClientOptions{.total_limit = read_knob(kRequestTimeoutKnob),
                           .max_answer_bytes = read_knob(kMaxAnswerBytesKnob),
                           .ca_file = ca_file_from_environment(),
                           .max_answers_in_flight_bytes = read_knob(kMaxAnswersInFlightBytesKnob)};
}

}  // namespace corvid
