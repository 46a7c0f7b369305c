#include "genapi/generation_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "genapi/http_client.hpp"
#include "genapi/http_status_text.hpp"

namespace corvid {
namespace {

constexpr std::chrono::milliseconds kRequestTimeLimit{120'000};
constexpr std::size_t kMaxAnswerDepth = 1000;

FailureOutcome failure(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return FailureOutcome{std::move(text)};
}

// candidates[0].content.parts, when every step of the way is there.
const boost::json::array* find_parts(const boost::json::value& answer) {
  const auto* root = answer.if_object();
  if (root == nullptr) {
    return nullptr;
  }
  const auto* candidates = root->if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) {
    return nullptr;
  }
  const auto* candidate = candidates->get_array().front().if_object();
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

GenerationOutcome outcome_of_parts(const boost::json::array& parts) {
  // The first image wins over everything else.
  for (const boost::json::value& part : parts) {
    const auto* object = part.if_object();
    if (object == nullptr) {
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
    const auto* member = object == nullptr ? nullptr : object->if_contains("text");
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
  return FailureOutcome{"响应中未找到图片或文本数据"};
}

GenerationOutcome outcome_of_reply(const HttpReply& reply) {
  if (reply.status == 0) {
    return failure("请求失败: ", reply.failure.value_or("未收到响应"));
  }
  if (reply.status < 200 || reply.status > 299) {
    return failure("API 错误: " + std::to_string(reply.status) + " ",
                   http_reason_phrase(reply.status).value_or("<unknown status code>"));
  }
  if (reply.failure) {
    return failure("解析响应失败: ", *reply.failure);
  }
  // A monotonic arena: an answer is parsed once, read once and dropped, and it may hold an
  // image of tens of megabytes.
  boost::json::monotonic_resource arena;
  // Members this system never reads may nest deeper than the parser's default of 32 and
  // must not make a valid answer unreadable. The parser recurses once per level, so the
  // limit stays far below what a thread's stack holds (also in sanitizer builds).
  boost::json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  boost::system::error_code error;
  const boost::json::value answer = boost::json::parse(reply.body, error, &arena, options);
  if (error) {
    return failure("解析响应失败: ", error.message());
  }
  const boost::json::array* parts = find_parts(answer);
  if (parts == nullptr) {
    return FailureOutcome{"响应格式错误: 缺少 parts"};
  }
  return outcome_of_parts(*parts);
}

// A whole positive decimal number in the variable; nullopt when it is unset or anything else.
template <typename Number>
std::optional<Number> positive_number_from_environment(const char* name) {
  const char* configured = std::getenv(name);
  if (configured == nullptr) {
    return std::nullopt;
  }
  const std::string_view text(configured);
  Number number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number <= 0) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

boost::asio::awaitable<GenerationOutcome> call_generation_service(HttpClient& client,
                                                                  std::string api_url,
                                                                  std::string api_key,
                                                                  std::string body) {
  HttpPostRequest request{
      .url = std::move(api_url),
      .headers = {{"x-goog-api-key", std::move(api_key)}, {"Content-Type", "application/json"}},
      .body = std::move(body),
  };
  const HttpReply reply =
      co_await async_post(client, std::move(request), boost::asio::use_awaitable);
  co_return outcome_of_reply(reply);
}

std::chrono::milliseconds request_time_limit() {
  const auto milliseconds =
      positive_number_from_environment<long long>("CORVID_REQUEST_TIMEOUT_MS");
  return milliseconds ? std::chrono::milliseconds(*milliseconds) : kRequestTimeLimit;
}

std::size_t answer_size_limit() {
  return positive_number_from_environment<std::size_t>("CORVID_MAX_ANSWER_BYTES")
      .value_or(kDefaultMaxAnswerBytes);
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
  return HttpClientOptions{.total_limit = request_time_limit(),
                           .max_answer_bytes = answer_size_limit(),
                           .ca_file = ca_file_from_environment()};
}

}  // namespace corvid
