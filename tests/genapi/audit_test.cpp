// Exactness checks of the service client: upper-casing of the resolution and reading of
// answers that are valid JSON of any depth.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <memory>
#include <string>
#include <variant>

#include "genapi/generation_client.hpp"
#include "genapi/http_client.hpp"
#include "genapi/unicode_upper.hpp"
#include "support/fake_service.hpp"

namespace corvid {
namespace {

using namespace std::chrono_literals;

// One row of the table below. `name` only labels a failure; `upper` must equal the whole result,
// so an extra or missing code point fails too.
struct UpperCase {
  std::string_view name;
  std::string_view text;
  std::string_view upper;
};

// Expected values are the full (SpecialCasing) upper-case mappings of the Unicode database.
TEST(UpperCasing, FollowsTheFullUnicodeMappingsOfEveryCasedScript) {
  // A result can be longer than its input, so the mapping cannot work in place: U+1F80 is one code
  // point of three UTF-8 bytes and becomes U+1F08 U+0399, five bytes. Text without case has to
  // pass through unchanged.
  const UpperCase cases[] = {
      {"resolution", "2k", "2K"},
      {"sharp s", "\u00DF", "SS"},
      {"IPA script g", "\u0261", "\uA7AC"},
      {"IPA small capital i", "\u026A", "\uA7AE"},
      {"combining ypogegrammeni", "\u0345", "\u0399"},
      {"Cherokee small letter", "\uAB70", "\u13A0"},
      {"Cherokee small ye", "\u13F8", "\u13F0"},
      {"Cyrillic rounded ve", "\u1C80", "\u0412"},
      {"Greek upsilon with psili", "\u1F50", "\u03A5\u0313"},
      {"Greek alpha with psili and ypogegrammeni", "\u1F80", "\u1F08\u0399"},
      {"Greek alpha with ypogegrammeni", "\u1FB3", "\u0391\u0399"},
      {"Greek prosgegrammeni", "\u1FBE", "\u0399"},
      {"Greek omega with perispomeni and ypogegrammeni", "\u1FF7", "\u03A9\u0342\u0399"},
      {"turned small f", "\u214E", "\u2132"},
      {"Glagolitic", "\u2C30", "\u2C00"},
      {"Latin Extended-C", "\u2C61", "\u2C60"},
      {"Coptic", "\u2C81", "\u2C80"},
      {"Georgian Nuskhuri", "\u2D00", "\u10A0"},
      {"Cyrillic Extended-B", "\uA641", "\uA640"},
      {"Latin Extended-D", "\uA723", "\uA722"},
      {"Latin small chi", "\uAB53", "\uA7B3"},
      {"Deseret", "\U00010428", "\U00010400"},
      {"Osage", "\U000104D8", "\U000104B0"},
      {"Old Hungarian", "\U00010CC0", "\U00010C80"},
      {"Warang Citi", "\U000118C0", "\U000118A0"},
      {"Medefaidrin", "\U00016E60", "\U00016E40"},
      {"Adlam", "\U0001E922", "\U0001E900"},
      {"mixed", "4k \u0261\u1FB3x", "4K \uA7AC\u0391\u0399X"},
      {"uncased", "\u4E2D\u6587 16:9", "\u4E2D\u6587 16:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_unicode(c.text), c.upper) << c.name;
  }
}

// The client must apply the same mapping when it builds a request. U+1FB3 followed by k becomes
// three letters, of which the first two in the expected text are Greek (U+0391, U+0399) and only
// the K is Latin.
TEST(UpperCasing, ReachesTheRequestBody) {
  EXPECT_NE(
      build_request_body({.prompt = "p", .resolution = "\u1FB3k"}).find(R"("imageSize":"ΑΙK")"),
      std::string::npos);
}

GenerationOutcome call_once(const std::string& url) {
  auto client = HttpClient::create(10s);
  if (!client)
    throw std::runtime_error(client.error());
  boost::asio::io_context io;
  // This placeholder comes back if the coroutine never assigns a result, so an unfinished call
  // reads as a failure.
  GenerationOutcome outcome = FailureOutcome{"(not completed)"};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await call_generation_service(**client, url, "k", "{}");
      },
      [](std::exception_ptr failure) {
        // Rethrowing here carries the exception out of io.run() and into the test, instead of
        // losing it with the coroutine.
        if (failure)
          std::rethrow_exception(failure);
      });
  io.run();
  return outcome;
}

// nested(3) gives "[[[]]]", valid JSON of exactly that depth.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An answer is only read where this system looks; members it does not read may be nested
// deeper than a JSON parser's usual default of 32.
TEST(AnswerParsing, DeeplyNestedMembersDoNotMakeAValidAnswerUnreadable) {
  auto fake = test::FakeService::start();
  for (const std::size_t depth : {40u, 200u, 990u}) {
    // Both deep values come before the text that is read, so the parser has to get past them. The
    // second already sits six levels down, so a depth of 990 reaches 996 levels in all.
    const std::string answer = R"({"usageMetadata":)" + nested(depth) +
                               R"(,"candidates":[{"content":{"parts":[{"thought":)" +
                               nested(depth) + R"(},{"text":"deep"}]}}]})";
    // The answer travels as a JSON string within the control message, so the message itself stays
    // shallow whatever the depth.
    fake.queue(R"({"raw":)" + boost::json::serialize(boost::json::string(answer)) + "}");
    const GenerationOutcome outcome = call_once(fake.endpoint_url());
    const auto* text = std::get_if<TextOutcome>(&outcome);
    // Must be an ASSERT, since `text` is dereferenced below.
    ASSERT_NE(text, nullptr) << depth << ": "
                             << (std::holds_alternative<FailureOutcome>(outcome)
                                     ? std::get<FailureOutcome>(outcome).text
                                     : "image");
    EXPECT_EQ(text->text, "deep");
  }
}

}  // namespace
}  // namespace corvid
