// Answers are read only where this system looks, so a valid answer of any depth is readable.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <stdexcept>
#include <string>
#include <variant>

#include "genapi/generation_client.hpp"
#include "genapi/http_client.hpp"
#include "support/fake_service.hpp"

namespace corvid {
namespace {

using namespace std::chrono_literals;

GenerationOutcome call_once(const std::string& url) {
  auto client = HttpClient::create({.total_limit = 10s});
  if (!client)
    throw std::runtime_error(client.error());
  boost::asio::io_context io;
  GenerationOutcome outcome = FailureOutcome{"(not completed)"};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await call_generation_service(**client, url, "k", "{}");
      },
      [](std::exception_ptr failure) {
        if (failure)
          std::rethrow_exception(failure);
      });
  io.run();
  return outcome;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An answer is only read where this system looks; members it does not read may be nested
// deeper than a JSON parser's usual default of 32.
TEST(AnswerParsing, DeeplyNestedMembersDoNotMakeAValidAnswerUnreadable) {
  auto fake = test::FakeService::start();
  for (const std::size_t depth : {40u, 200u, 990u}) {
    const std::string answer = R"({"usageMetadata":)" + nested(depth) +
                               R"(,"candidates":[{"content":{"parts":[{"thought":)" +
                               nested(depth) + R"(},{"text":"deep"}]}}]})";
    fake.queue(R"({"raw":)" + boost::json::serialize(boost::json::string(answer)) + "}");
    const GenerationOutcome outcome = call_once(fake.endpoint_url());
    const auto* text = std::get_if<TextOutcome>(&outcome);
    ASSERT_NE(text, nullptr) << depth << ": "
                             << (std::holds_alternative<FailureOutcome>(outcome)
                                     ? std::get<FailureOutcome>(outcome).text
                                     : "image");
    EXPECT_EQ(text->text, "deep");
  }
}

}  // namespace
}  // namespace corvid
