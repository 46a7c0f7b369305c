#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"

// The fake generation service (tests/fake_service, program fake_gen_service) on a loopback
// port, with its control endpoints wrapped. tests/fake_service/README.md describes the
// behaviours in full.
//
//   auto fake = corvid::test::FakeService::start();       // throws when it cannot start
//   std::string url = fake.endpoint_url();   //
//   http://127.0.0.1:N/v1beta/models/...:generateContent fake.queue(R"([{"status": 500}, {"parts":
//   [{"text": "a"}, {"image": "webp"}]}])");
//   ... let the code under test POST to url (twice) ...
//   auto received = fake.requests();         // what arrived, in order
//   EXPECT_EQ(received[0].header("x-goog-api-key"), "key");
//   fake.reset();                            // forget queued behaviours and received requests
//
// How the fake answers a generation request (a POST whose path ends ":generateContent"):
// the next behaviour queued with queue(), else the directive "[[fake:...]]" found in the
// request body (for instance in the prompt: "a cat [[fake:status=429]]", or
// "[[fake:parts=text:a|image:webp:16x8; delay_ms=500]]"), else one 8x8 JPEG image.
// Behaviours: status, interim (a 100 Continue first), delay_ms (before the status), drop
// ("before_status" or "mid_body"), stall_ms (after half of the body), close, content_type,
// raw (the body verbatim), shape ("not_json", "candidates_empty", "parts_missing",
// "parts_empty", "no_content", "parts_not_array"), parts (text, image in jpeg / gray_jpeg /
// cmyk_jpeg / webp / rgba_webp / lossless_webp / png with width and height, invalid Base64
// data, inlineData without data, or any JSON; each may be marked "thought"), error_message,
// finish_reason and finish_message, block_reason and block_message, and gzip.
//
// The process dies with the FakeService object, and with the thread that started it: start
// it from the test's thread (a static of a test suite set up in SetUpTestSuite is fine).
// Every control call throws std::runtime_error when the fake does not answer as expected.
namespace corvid::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::uint64_t connection = 0;  // connections are numbered 1, 2, ... as the fake accepts them
  std::uint16_t peer_port = 0;   // the client's port of that connection

  // The value of the first header of that name (names compare without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReport {
  std::uint64_t connections = 0;  // accepted so far, control connections included
  std::vector<FakeRequest> requests;
};

class FakeService {
 public:
  static FakeService start();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:N"
  std::string endpoint_url()
      const;  // base_url() + "/v1beta/models/gemini-3-pro-image-preview:generateContent"

  // Queues behaviours for the next generation requests, one each: a JSON object or an array
  // of them (POST /control/next).
  void queue(std::string_view behaviours_json) const;
  FakeReport report() const;  // GET /control/requests
  std::vector<FakeRequest> requests() const { return report().requests; }
  void reset() const;  // POST /control/reset

 private:
  FakeService(ChildProcess process, std::uint16_t port);
  ChildProcess process_;
  std::uint16_t port_;
};

}  // namespace corvid::test
