/*
 * Runs the generation client and the HTTP client beneath it against a fake service, and checks
 * both the result and what the fake recorded. A test usually queues a behaviour as JSON, makes a
 * call and compares the outcome flattened to a string; a behaviour can also travel inside the
 * request as a [[fake:...]] directive. The tests of the fixture share one fake and one client, and
 * make their own client where they need another limit or a fresh connection. Tests of raw replies
 * skip the coroutine layer and call start_post with a promise.
 */
#include <gtest/gtest.h>

#include <strings.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "genapi/generation_client.hpp"
#include "genapi/http_client.hpp"
#include "support/fake_service.hpp"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using test::FakeService;

// Puts the kind of outcome first, so that a table row can check kind and content with one
// comparison. Only the first 40 characters of an image are kept, which is enough to tell the
// formats apart and keeps failure messages short.
std::string describe(const GenerationOutcome& outcome) {
  if (const auto* image = std::get_if<ImageOutcome>(&outcome)) {
    return "image " + image->base64.substr(0, 40);
  }
  if (const auto* text = std::get_if<TextOutcome>(&outcome)) {
    return "text " + text->text;
  }
  return "failure " + std::get<FailureOutcome>(outcome).text;
}

// An outcome of another kind comes back in parentheses, which matches no expected text. A test
// that wanted a failure then shows what it got instead of ending in an exception.
std::string failure_text(const GenerationOutcome& outcome) {
  const auto* failure = std::get_if<FailureOutcome>(&outcome);
  return failure == nullptr ? "(no failure: " + describe(outcome) + ")" : failure->text;
}

// Throws when the client cannot be created, so that a test fails with the reason and never
// dereferences an empty result.
std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds limit) {
  auto client = HttpClient::create({.total_limit = limit});
  if (!client) {
    throw std::runtime_error(client.error());
  }
  return *client;
}

// Runs calls on an io_context of the test's thread, as the engine would on its own.
std::vector<GenerationOutcome> call_all(HttpClient& client, const std::string& url,
                                        const std::string& key,
                                        const std::vector<std::string>& bodies) {
  boost::asio::io_context io;
  // Sized before any coroutine runs and never resized: each coroutine writes only its own slot, so
  // the results keep the order of `bodies` whichever call finishes first.
  std::vector<GenerationOutcome> outcomes(bodies.size(), FailureOutcome{"(not completed)"});
  const auto caller = std::this_thread::get_id();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is captured by value because the loop has moved on by the time the coroutine runs.
    // Everything else is captured by reference, which holds because io.run() below returns only
    // after the coroutines are done.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          outcomes[i] = co_await call_generation_service(client, url, key, bodies[i]);
          // The coroutine continues on its own executor, not on the client's thread.
          EXPECT_EQ(std::this_thread::get_id(), caller);
        },
        [](std::exception_ptr failure) {
          if (failure) {
            std::rethrow_exception(failure);
          }
        });
  }
  io.run();
  return outcomes;
}

// One call through the same path as several; front() is valid because exactly one body goes in.
GenerationOutcome call(HttpClient& client, const std::string& url, const std::string& key = "k",
                       const std::string& body = "{}") {
  return call_all(client, url, key, {body}).front();
}

class GenerationClientTest : public testing::Test {
 protected:
  // Runs once for the whole suite, so a connection that one test opened may still be alive in the
  // next. Tests that depend on the state of a connection therefore make their own client.
  static void SetUpTestSuite() {
    fake_ = std::make_unique<FakeService>(FakeService::start());
    client_ = make_client(10s);
  }
  // The client goes first, so that it is no longer using the fake when the fake goes away.
  static void TearDownTestSuite() {
    client_.reset();
    fake_.reset();
  }
  // Tests count the recorded requests from zero and expect no behaviour left over from an earlier
  // test.
  void SetUp() override { fake_->reset(); }

  // The behaviour has to be queued before the call, as the fake applies it to the next request
  // that arrives.
  static GenerationOutcome call_with(std::string_view behaviour) {
    fake_->queue(behaviour);
    return call(*client_, fake_->endpoint_url());
  }

  static inline std::unique_ptr<FakeService> fake_;
  static inline std::shared_ptr<HttpClient> client_;
};

// `prefix` is for results whose end is not fixed here, such as a parser's own message or the rest
// of an image's data.
struct OutcomeCase {
  std::string_view name;
  std::string_view behaviour;  // for the fake's control endpoint
  std::string_view expected;   // describe() of the outcome, or its beginning with `prefix`
  bool prefix = false;
};

TEST_F(GenerationClientTest, OutcomesAndFailureTexts) {
  // The rows fix an order of preference. The first image that is no thought wins, even after a
  // text; without one, the texts are joined with a newline, so "a" and "b" give "a\nb". Only when
  // neither exists does a block or finish reason count, and only after that the general messages
  // about missing parts or data. An error status is decided before all this and adds the service's
  // message if there is a non-empty string at error.message.
  const OutcomeCase cases[] = {
      {"500", R"({"status":500})", "failure API 错误: 500 Internal Server Error"},
      {"429", R"({"status":429})", "failure API 错误: 429 Too Many Requests"},
      {"unregistered status", R"({"status":599})", "failure API 错误: 599 <unknown status code>"},
      {"redirect not followed", R"({"status":302})", "failure API 错误: 302 Found"},
      {"interim answer skipped", R"({"status":404,"interim":true})",
       "failure API 错误: 404 Not Found"},
      {"error body that is not JSON", R"({"status":503,"raw":"not json"})",
       "failure API 错误: 503 Service Unavailable"},
      {"not JSON", R"({"shape":"not_json"})", "failure 解析响应失败: ", true},
      {"empty body", R"({"raw":""})", "failure 解析响应失败: ", true},
      {"truncated JSON", R"({"raw":"{\"candidates\":["})", "failure 解析响应失败: ", true},
      {"no candidates", R"({"shape":"candidates_empty"})", "failure 响应格式错误: 缺少 parts"},
      {"no parts", R"({"shape":"parts_missing"})", "failure 响应格式错误: 缺少 parts"},
      {"parts not an array", R"({"shape":"parts_not_array"})", "failure 响应格式错误: 缺少 parts"},
      {"answer not an object", R"({"raw":"[1,2]"})", "failure 响应格式错误: 缺少 parts"},
      {"candidate not an object", R"({"raw":"{\"candidates\":[7]}"})",
       "failure 响应格式错误: 缺少 parts"},
      {"only the first candidate counts",
       R"({"raw":"{\"candidates\":[{},{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}"})",
       "failure 响应格式错误: 缺少 parts"},
      {"empty parts", R"({"shape":"parts_empty"})", "failure 响应中未找到图片或文本数据"},
      {"parts of other kinds",
       R"({"parts":[{"json":{"thought":true}},{"json":{"text":5}},{"json":3}]})",
       "failure 响应中未找到图片或文本数据"},
      {"two texts", R"({"parts":[{"text":"a"},{"text":"b"}]})", "text a\nb"},
      {"texts kept exactly", R"({"parts":[{"text":""},{"text":" x "}]})", "text \n x "},
      {"text then image", R"({"parts":[{"text":"a"},{"image":"webp"}]})", "image UklGR", true},
      {"first of two images", R"({"parts":[{"image":"png"},{"image":"jpeg"}]})",
       "image iVBORw0KGgo", true},
      {"inlineData without data passed over",
       R"({"parts":[{"inline_without_data":true},{"text":"t"},{"json":{"inlineData":{"data":1}}}]})",
       "text t"},
      {"image data not decoded here", R"({"parts":[{"image":"invalid_base64"}]})",
       "image @@not*base64@@"},
      {"interim then image", R"({"interim":true})", "image /9j/", true},
      {"201 is success", R"({"status":201,"parts":[{"text":"ok"}]})", "text ok"},

      // Thoughts of the model come before its answer and are never the answer.
      {"draft images passed over for the final one",
       R"({"parts":[{"thought":true,"text":"planning"},{"thought":true,"image":"png"},)"
       R"({"thought":true,"image":"webp"},{"image":"jpeg"}]})",
       "image /9j/", true},
      {"thought texts dropped",
       R"({"parts":[{"thought":true,"text":"thinking"},{"text":"a"},{"thought":true,"text":"x"},)"
       R"({"text":"b"}]})",
       "text a\nb"},
      {"a signature alone makes no thought",
       R"({"parts":[{"signature":"c2ln","text":"kept"},{"thought":false,"text":"too"}]})",
       "text kept\ntoo"},
      {"signed image is the answer",
       R"({"parts":[{"thought":true,"image":"jpeg"},{"signature":"c2ln","image":"png"}]})",
       "image iVBORw0KGgo", true},
      {"only thoughts", R"({"parts":[{"thought":true,"text":"t"},{"thought":true,"image":"png"}]})",
       "failure 响应中未找到图片或文本数据"},
      {"thought marked otherwise is no mark",
       R"({"parts":[{"json":{"thought":"true","text":"string mark"}}]})", "text string mark"},

      // Refusals, where the answer holds no image and no text.
      {"blocked prompt",
       R"({"block_reason":"PROHIBITED_CONTENT","block_message":"The prompt was blocked."})",
       "failure 提示词被拦截: PROHIBITED_CONTENT: The prompt was blocked."},
      {"blocked prompt without a message", R"({"block_reason":"OTHER"})",
       "failure 提示词被拦截: OTHER"},
      {"blocked prompt with an empty message", R"({"block_reason":"SAFETY","block_message":""})",
       "failure 提示词被拦截: SAFETY"},
      {"blocked result without content", R"({"shape":"no_content","finish_reason":"IMAGE_SAFETY"})",
       "failure 未生成图片: IMAGE_SAFETY"},
      {"blocked result with empty parts and a message",
       R"({"shape":"parts_empty","finish_reason":"IMAGE_OTHER","finish_message":"Unable to show."})",
       "failure 未生成图片: IMAGE_OTHER: Unable to show."},
      {"blocked result without parts", R"({"shape":"parts_missing","finish_reason":"RECITATION"})",
       "failure 未生成图片: RECITATION"},
      {"only thoughts, then no image",
       R"({"parts":[{"thought":true,"image":"png"}],"finish_reason":"NO_IMAGE"})",
       "failure 未生成图片: NO_IMAGE"},
      {"STOP is no refusal", R"({"shape":"parts_empty","finish_reason":"STOP"})",
       "failure 响应中未找到图片或文本数据"},
      {"a text answer stays one", R"({"parts":[{"text":"no"}],"finish_reason":"SAFETY"})",
       "text no"},
      {"an image answer stays one", R"({"finish_reason":"MAX_TOKENS"})", "image /9j/", true},
      {"block reason that is not a string",
       R"({"raw":"{\"promptFeedback\":{\"blockReason\":3},\"candidates\":[]}"})",
       "failure 响应格式错误: 缺少 parts"},
      {"finish reason of a later candidate",
       R"({"raw":"{\"candidates\":[{},{\"finishReason\":\"SAFETY\"}]}"})",
       "failure 响应格式错误: 缺少 parts"},

      // The service's own explanation of an error status.
      {"error message",
       R"({"status":400,"error_message":"API key not valid. Please pass a valid API key."})",
       "failure API 错误: 400 Bad Request: API key not valid. Please pass a valid API key."},
      {"error message on one line",
       R"({"status":429,"error_message":"Quota exceeded.\r\nRetry\tlater.\n"})",
       "failure API 错误: 429 Too Many Requests: Quota exceeded.  Retry later. "},
      {"error message of an unregistered status", R"({"status":599,"error_message":"odd"})",
       "failure API 错误: 599 <unknown status code>: odd"},
      {"error without a message", R"({"status":403})", "failure API 错误: 403 Forbidden"},
      {"error message that is not a string",
       R"({"status":400,"raw":"{\"error\":{\"message\":{\"text\":\"x\"}}}"})",
       "failure API 错误: 400 Bad Request"},
      {"message outside error", R"({"status":400,"raw":"{\"message\":\"x\"}"})",
       "failure API 错误: 400 Bad Request"},
      {"error that is a list", R"({"status":400,"raw":"[{\"error\":{\"message\":\"x\"}}]"})",
       "failure API 错误: 400 Bad Request"},
      {"empty error message", R"({"status":500,"error_message":""})",
       "failure API 错误: 500 Internal Server Error"},
      {"error message of a compressed body",
       R"({"status":400,"gzip":true,"error_message":"zipped"})",
       "failure API 错误: 400 Bad Request: zipped"},
  };
  for (const auto& c : cases) {
    const std::string got = describe(call_with(c.behaviour));
    // EXPECT_TRUE prints no operands, so the text received is added to the message by hand.
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// A message of up to 300 code points passes whole. A longer one is cut to 299 and an ellipsis,
// which makes 300 again.
TEST_F(GenerationClientTest, LongErrorMessagesKeepTheirFirst299CodePoints) {
  const auto error_with = [](const std::string& message) {
    // Serialising escapes the line breaks and quotes of the message, so the fake receives them as
    // part of the string and not as broken JSON.
    return R"({"status":400,"error_message":)" +
           boost::json::serialize(boost::json::value(message)) + "}";
  };
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
      text += piece;
    }
    return text;
  };
  const std::string prefix = "API 错误: 400 Bad Request: ";
  // Counted in code points, not bytes: three-byte characters and a four-byte one.
  const std::string exactly_300 = repeat("密", 299) + "🐦";
  // 299 characters of three bytes and one of four make 901 bytes but 300 code points, so a limit
  // counted in bytes would cut this text.
  EXPECT_EQ(failure_text(call_with(error_with(exactly_300))), prefix + exactly_300);
  EXPECT_EQ(failure_text(call_with(error_with(exactly_300 + "x"))),
            prefix + repeat("密", 299) + "…");
  // 400 code points go in and each newline becomes a space. The first 299 are 149 pairs of "a "
  // and one more "a", followed by the ellipsis.
  EXPECT_EQ(failure_text(call_with(error_with(repeat("a\n", 200)))),
            prefix + repeat("a ", 149) + "a…");
}

// Nothing is queued here: the fake finds its instructions in the prompt, which also shows that the
// prompt arrives intact in the request body.
TEST_F(GenerationClientTest, PromptDirectiveProgramsTheFake) {
  const auto outcome = call(
      *client_, fake_->endpoint_url(), "k",
      build_request_body({.prompt = "[[fake:parts=text:from the prompt]]", .resolution = "1k"}));
  EXPECT_EQ(describe(outcome), "text from the prompt");
}

TEST_F(GenerationClientTest, SendsExactlyTheBodyAndHeaders) {
  // A large body, for which libcurl would otherwise ask to wait for "100 Continue".
  const std::vector<std::string> references{"data:image/jpeg;base64," + std::string(3 << 20, 'Q')};
  const std::string body =
      build_request_body({.prompt = "make it blue", .resolution = "2k", .references = references});
  // The fake is reset for each key, so that the check for exactly one request holds in both
  // rounds.
  for (const std::string key : {"secret-key", ""}) {
    fake_->reset();
    const auto outcome = call(*client_, fake_->endpoint_url(), key, body);
    // With nothing queued the fake answers with an image. The test has to stop here and at the
    // size check, because front() needs a recorded request.
    ASSERT_TRUE(std::holds_alternative<ImageOutcome>(outcome)) << describe(outcome);
    const auto received = fake_->requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1beta/models/gemini-3-pro-image-preview:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), key);  // an empty key is sent, empty
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, megabytes each, on a
    // mismatch.
    EXPECT_TRUE(request.body == body) << "the received body differs";
    for (const std::string_view once : {"x-goog-api-key", "content-type"}) {
      // Counting finds a header that was sent twice, for instance once by libcurl's default and
      // once by the client. Header names ignore case, and strcasecmp needs terminated strings,
      // hence the copy of the string_view.
      EXPECT_EQ(std::ranges::count_if(request.headers,
                                      [once](const auto& header) {
                                        return strcasecmp(header.first.c_str(),
                                                          std::string(once).c_str()) == 0;
                                      }),
                1)
          << once;
    }
  }
}

// A CR or LF would end the header line and let the rest of the key pass as a header of its own,
// and a NUL would cut the key short in a C string. Such keys must fail the call before a
// connection is opened, not be trimmed and sent. The explicit length of 4 keeps the NUL and the
// "c" after it in the test value.
TEST_F(GenerationClientTest, KeyThatIsNoHeaderValueIsNeverSent) {
  const std::string bad_keys[] = {
      "abc\r\nX-Injected: 1", "abc\n", std::string("ab\0c", 4), "a\x01", "a\x7f", "\r"};
  const auto connections_before = fake_->report().connections;
  for (const std::string& key : bad_keys) {
    const std::string text = failure_text(call(*client_, fake_->endpoint_url(), key));
    EXPECT_TRUE(text.starts_with("请求失败: ")) << text;
  }
  // One snapshot serves both checks, since asking the fake again would open another control
  // connection and shift the count.
  const auto report = fake_->report();
  EXPECT_TRUE(report.requests.empty());
  // Only the control connection of report() itself: the client never connected.
  EXPECT_EQ(report.connections, connections_before + 1);
}

TEST_F(GenerationClientTest, NoAnswerIsARequestFailure) {
  // A port that was free a moment ago: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back and closed to give an address
  // without a listener.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();

  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/v1beta/models/m:generateContent",
      "not a url at all",
      fake_->endpoint_url() + "\r\nX-Injected: 1",
      fake_->endpoint_url() + std::string(1, '\0') + "tail",
      "unknownscheme://127.0.0.1/x",
      "",
  };
  for (const std::string& url : urls) {
    const std::string text = failure_text(call(*client_, url));
    // The size check demands a reason after the prefix, not the bare prefix.
    EXPECT_TRUE(text.starts_with("请求失败: ") && text.size() > std::string("请求失败: ").size())
        << url << ": " << text;
  }
  // Two of the addresses start with the fake's real one, so this shows that they were refused
  // whole and not cut at the line break or the NUL and then used.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(GenerationClientTest, ConnectionClosedBeforeTheStatusIsARequestFailure) {
  // On a fresh connection: libcurl sends a request once more when a connection it reused
  // closes without a byte of answer, as an idle connection that the server just closed does.
  const auto client = make_client(10s);
  fake_->queue(R"({"drop":"before_status"})");
  const std::string dropped = failure_text(call(*client, fake_->endpoint_url()));
  EXPECT_TRUE(dropped.starts_with("请求失败: ")) << dropped;
  // Exactly one request: the client does not repeat a POST by itself, which could make the service
  // generate twice.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

// Once the status has arrived, a broken transfer is reported with the prefix for unreadable
// answers and no longer as a failed request.
TEST_F(GenerationClientTest, ConnectionDroppedInTheBodyIsAReadFailure) {
  const std::string text = failure_text(call_with(R"({"drop":"mid_body"})"));
  EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
}

TEST_F(GenerationClientTest, TimeLimitBeforeAndAfterTheStatus) {
  // A limit far above what an answer within it takes on a busy sanitizer build, and delays
  // far above the limit.
  const auto client = make_client(1500ms);
  // The delay holds back the status, so the limit of 1.5 s passes with no answer at all.
  fake_->queue(R"({"delay_ms":6000})");
  const std::string before = failure_text(call(*client, fake_->endpoint_url()));
  EXPECT_TRUE(before.starts_with("请求失败: ")) << before;

  // Here the status arrives and the body stalls, so the same limit gives the other prefix.
  fake_->queue(R"({"stall_ms":6000,"parts":[{"image":"jpeg","width":64,"height":64}]})");
  const std::string during = failure_text(call(*client, fake_->endpoint_url()));
  EXPECT_TRUE(during.starts_with("解析响应失败: ")) << during;

  // A slow answer within the limit is fine.
  fake_->queue(R"({"stall_ms":100,"parts":[{"text":"late"}]})");
  EXPECT_EQ(describe(call(*client, fake_->endpoint_url())), "text late");
}

TEST_F(GenerationClientTest, AnswerBodyIsBoundedAndAnAnnouncedLargerOneIsNotRead) {
  // An answer of exactly `bound` bytes is read; one more byte, announced by Content-Length,
  // stops the exchange at its headers.
  const std::string answer = R"({"candidates":[{"content":{"parts":[{"text":"fits"}]}}]})";
  // The 16 spare bytes are filled with spaces, which JSON allows after a value. The padding
  // changes only the length: 16 spaces meet the bound exactly and 17 exceed it by one.
  const std::size_t bound = answer.size() + 16;
  auto client = HttpClient::create({.total_limit = 10s, .max_answer_bytes = bound, .ca_file = {}});
  ASSERT_TRUE(client.has_value());
  const auto raw = [](const std::string& body) {
    return R"({"raw":)" + boost::json::serialize(boost::json::value(body)) + "}";
  };
  fake_->queue(raw(answer + std::string(16, ' ')));
  EXPECT_EQ(describe(call(**client, fake_->endpoint_url())), "text fits");
  fake_->queue(raw(answer + std::string(17, ' ')));
  // The full text is compared because the size limit has its own message, unlike the prefix checks
  // for transfer errors.
  EXPECT_EQ(failure_text(call(**client, fake_->endpoint_url())), "请求失败: 回应过大");
  // The client goes on with the next request.
  fake_->queue(raw(answer));
  EXPECT_EQ(describe(call(**client, fake_->endpoint_url())), "text fits");
}

TEST_F(GenerationClientTest, OnlyHttpAndHttpsAreSpoken) {
  // libcurl itself can speak such schemes, and file would read from the local disk without any
  // network. All of them get one fixed text, and the upper-case DICT shows that the case of the
  // scheme makes no difference.
  const std::string refused[] = {"gopher://127.0.0.1:1/_x", "file:///etc/passwd",
                                 "DICT://127.0.0.1:1/d:x", "ftp://127.0.0.1:1/x"};
  for (const auto& url : refused)
    EXPECT_EQ(failure_text(call(*client_, url)), "请求失败: 只支持 http 和 https 地址") << url;
  // A scheme-less address is taken as http, as the transfer itself reads it.
  fake_->queue(R"({"parts":[{"text":"plain"}]})");
  EXPECT_EQ(describe(call(*client_, fake_->endpoint_url().substr(7))), "text plain");
}

// A client of its own makes the first connection new. The equal peer port confirms from the
// client's side of the socket what the fake's connection number says.
TEST_F(GenerationClientTest, SequentialRequestsReuseTheConnection) {
  const auto client = make_client(10s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<ImageOutcome>(call(*client, fake_->endpoint_url())));
  }
  const auto received = fake_->requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].connection, received[0].connection);
  EXPECT_EQ(received[2].connection, received[0].connection);
  EXPECT_EQ(received[2].peer_port, received[0].peer_port);
}

// Each body carries its own answer, so the match between call and answer does not depend on the
// order in which the requests reach the fake.
TEST_F(GenerationClientTest, ConcurrentRequestsRunSideBySide) {
  // Each answer waits, so the calls can only all be in flight at once on separate
  // connections; each gets its own answer back.
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    bodies.push_back("[[fake:delay_ms=300;parts=text:answer " + std::to_string(i) + "]]");
  }
  const auto outcomes = call_all(*client_, fake_->endpoint_url(), "k", bodies);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(describe(outcomes[i]), "text answer " + std::to_string(i));
  }
  std::set<std::uint64_t> connections;
  for (const auto& request : fake_->requests()) {
    connections.insert(request.connection);
  }
  // Four different connection numbers show that no call waited for another's connection to become
  // free.
  EXPECT_EQ(connections.size(), 4u);
}

TEST_F(GenerationClientTest, DestroyingTheClientCompletesRequestsInFlight) {
  auto client = make_client(10s);
  fake_->queue(R"({"delay_ms":5000})");
  std::promise<HttpReply> replied;
  // The callback writes to the local promise, which is valid because the client is destroyed, and
  // the callback has run, before the promise goes out of scope.
  client->start_post({.url = fake_->endpoint_url(), .headers = {}, .body = "{}"},
                     [&replied](HttpReply reply) { replied.set_value(std::move(reply)); });
  // Wait until the request is at the fake, then destroy the client under it.
  for (int i = 0; i < 3000 && fake_->requests().empty(); ++i) {
    // 3000 rounds of 10 ms limit the wait to roughly 30 s if the request never arrives.
    std::this_thread::sleep_for(10ms);
  }
  client.reset();
  auto reply = replied.get_future();
  // Waiting for 0 s demands that the callback ran before reset() returned. A reply that came later
  // could reach objects its caller has already destroyed.
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  const HttpReply result = reply.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.failure.has_value());
}

// Blocks the calling thread until the callback has run, and returns the reply before it is turned
// into an outcome, so that status, body and failure can be checked separately.
HttpReply post_and_wait(HttpClient& client, HttpPostRequest request) {
  std::promise<HttpReply> replied;
  client.start_post(std::move(request),
                    [&replied](HttpReply reply) { replied.set_value(std::move(reply)); });
  return replied.get_future().get();
}

// `extra` is inserted as it stands after the last member, so it must be empty or begin with a
// comma: `,"gzip":true` gives {"status":400,"raw":"...","gzip":true}.
std::string raw_behaviour(int status, const std::string& body, std::string_view extra = "") {
  return R"({"status":)" + std::to_string(status) + R"(,"raw":)" +
         boost::json::serialize(boost::json::value(body)) + std::string(extra) + "}";
}

TEST_F(GenerationClientTest, BodyOfAnErrorStatusIsKeptOnlyWholeAndWithin64KiB) {
  const std::string fits(kDefaultMaxErrorBodyBytes, 'e');
  // `body` is the body expected in the reply. It is empty where the whole body must be dropped,
  // since a cut one could pass for the service's complete message.
  struct Case {
    std::string name;
    std::string behaviour;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"small", raw_behaviour(500, "details"), 500, "details"},
      {"exactly the bound", raw_behaviour(503, fits), 503, fits},
      {"one byte over", raw_behaviour(503, fits + "e"), 503, ""},
      // Compressed far below the bound, but it is the decoded body that counts.
      {"over once decoded", raw_behaviour(400, fits + "e", R"(,"gzip":true)"), 400, ""},
      {"decoded within", raw_behaviour(400, fits, R"(,"gzip":true)"), 400, fits},
      {"dropped in the middle", raw_behaviour(500, "details", R"(,"drop":"mid_body")"), 500, ""},
      {"after an interim answer", raw_behaviour(404, "details", R"(,"interim":true)"), 404,
       "details"},
  };
  for (const Case& c : cases) {
    fake_->queue(c.behaviour);
    const HttpReply reply =
        post_and_wait(*client_, {.url = fake_->endpoint_url(), .headers = {}, .body = "{}"});
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.body == c.body) << c.name << ": " << reply.body.size() << " bytes";
    // Losing the body of an error status is no failure: the status already answers the request and
    // stays in the reply.
    EXPECT_EQ(reply.failure, std::nullopt) << c.name;
  }
  // The client goes on with the next request.
  fake_->queue(raw_behaviour(200, "details"));
  const HttpReply ok =
      post_and_wait(*client_, {.url = fake_->endpoint_url(), .headers = {}, .body = "{}"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "details");
}

TEST_F(GenerationClientTest, CompressedAnswersAreAskedForAndCountedDecoded) {
  const std::string answer = R"({"candidates":[{"content":{"parts":[{"text":"fits"}]}}]})";
  const std::size_t bound = answer.size() + 4096;
  auto client = HttpClient::create({.total_limit = 10s,
                                    .max_answer_bytes = bound,
                                    .ca_file = {},
                                    .max_error_body_bytes = kDefaultMaxErrorBodyBytes});
  ASSERT_TRUE(client.has_value());
  // Padded with 4096 spaces to exactly the bound. Spaces compress well, so a count of the bytes on
  // the wire would let both this answer and the next one through.
  const std::string padded_to_bound = answer + std::string(bound - answer.size(), ' ');
  fake_->queue(raw_behaviour(200, padded_to_bound, R"(,"gzip":true)"));
  EXPECT_EQ(describe(call(**client, fake_->endpoint_url())), "text fits");
  // A few dozen bytes on the wire, one byte over the bound once decoded.
  fake_->queue(raw_behaviour(200, padded_to_bound + " ", R"(,"gzip":true)"));
  EXPECT_EQ(failure_text(call(**client, fake_->endpoint_url())), "请求失败: 回应过大");
  // A whole answer in the service's form, image included.
  fake_->queue(R"({"gzip":true,"parts":[{"text":"t"},{"image":"jpeg","width":64,"height":64}]})");
  // The image is kept to 64 by 64 so that the decoded answer stays within a bound of little more
  // than 4 KiB.
  EXPECT_TRUE(describe(call(**client, fake_->endpoint_url())).starts_with("image /9j/"));

  const auto received = fake_->requests();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& request : received) {
    const std::string accepted = request.header("Accept-Encoding").value_or("(none)");
    EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find("deflate"), std::string::npos) << accepted;
  }
}

// With `stop_before_start` the token is already stopped when the request is handed over, and the
// fake must then see no request at all.
struct StopCase {
  std::string name;
  std::string behaviour;
  bool stop_before_start;
};

TEST_F(GenerationClientTest, StopEndsTheTransferAtOnce) {
  // The limit of 60 s lies above the delays of 30 s, so it cannot be what ends the transfer.
  const auto client = make_client(60s);
  // Each slow answer would take 30 s; a stopped request is over long before.
  const StopCase cases[] = {
      {"waiting for the status", R"({"delay_ms":30000})", false},
      {"in the middle of the body",
       R"({"stall_ms":30000,"parts":[{"image":"jpeg","width":256,"height":256}]})", false},
      {"before it was started", R"({"delay_ms":30000})", true},
  };
  for (const StopCase& c : cases) {
    fake_->reset();
    fake_->queue(c.behaviour);
    // A stop cannot be withdrawn, so each case needs a source of its own.
    std::stop_source stop;
    if (c.stop_before_start) {
      stop.request_stop();
    }
    std::promise<HttpReply> replied;
    client->start_post(
        {.url = fake_->endpoint_url(), .headers = {}, .body = "{}", .stop = stop.get_token()},
        [&replied](HttpReply reply) { replied.set_value(std::move(reply)); });
    if (!c.stop_before_start) {
      for (int i = 0; i < 3000 && fake_->requests().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      // Let the stalled answer's first half arrive.
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    }
    auto reply = replied.get_future();
    // 5 s leaves room for a busy machine and is still far below the 30 s that the answer would
    // take.
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << c.name;
    const HttpReply result = reply.get();
    // A stopped request reports status 0 and an empty body even when the status and half of the
    // body had arrived, so a caller never sees a partial answer.
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.body, "") << c.name;
    EXPECT_EQ(result.failure, "请求已取消") << c.name;
    EXPECT_EQ(fake_->requests().size(), c.stop_before_start ? 0u : 1u) << c.name;
  }
  // The client serves the next request as before (the unsent request left its behaviour).
  fake_->reset();
  fake_->queue(R"({"parts":[{"text":"after"}]})");
  EXPECT_EQ(describe(call(*client, fake_->endpoint_url())), "text after");
}

TEST(HttpClientCreate, RejectsANonPositiveLimit) {
  // Zero is refused because libcurl reads a timeout of 0 as no limit; 1 ms is the smallest whole
  // value accepted.
  EXPECT_FALSE(HttpClient::create({.total_limit = 0ms}).has_value());
  EXPECT_TRUE(HttpClient::create({.total_limit = 1ms}).has_value());
}

TEST(RequestTimeLimit, DefaultAndTestOverride) {
  // A null value stands for an unset variable. Whatever is not entirely a positive number falls
  // back to 120 s: "12x" is not read as 12.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {nullptr, 120s}, {"250", 250ms}, {"abc", 120s}, {"0", 120s}, {"-5", 120s}, {"12x", 120s}};
  for (const auto& [value, expected] : cases) {
    if (value == nullptr) {
      unsetenv("CORVID_REQUEST_TIMEOUT_MS");
    } else {
      setenv("CORVID_REQUEST_TIMEOUT_MS", value, 1);
    }
    // The options are built anew in each round, so the variable must be read on every call and not
    // cached from the first.
    EXPECT_EQ(service_client_options().total_limit, expected) << (value ? value : "(unset)");
  }
  // The environment belongs to the whole process, so a value left behind would change the limit
  // for later tests.
  unsetenv("CORVID_REQUEST_TIMEOUT_MS");
}

}  // namespace
}  // namespace corvid
