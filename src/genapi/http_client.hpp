#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/environment_knobs.hpp"

namespace corvid {

struct HttpHeader {
  std::string name;
  std::string value;  // sent exactly as given, an empty one included
};

struct HttpPostRequest {
  std::string url;
  std::vector<HttpHeader> headers;  // beside the client's own defaults
  std::string body;
  // A stop requested here ends the request wherever it is: its transfer is taken out of
  // libcurl at once (the client's thread is woken for it), nothing more of its answer is
  // read, and it completes with the failure "请求已取消".
  std::stop_token stop = {};
};

// What came back for one request.
struct HttpReply {
  // The final status (1xx interim answers are skipped); 0 when none arrived, and also when
  // the answer was refused as a whole (a body over the client's bound).
  long status = 0;
  // The whole body, decoded (the client asks for every encoding libcurl knows). For a
  // status outside 200-299 it is kept only when it arrived in full within the client's
  // smaller bound for such bodies; otherwise it is empty and reading stopped at the bound.
  std::string body;
  // The exchange failed: before a status arrived (status 0) or while the body of a status
  // in 200-299 was read. The text is the HTTP library's description of the failure. A
  // failure while reading the body of another status only leaves that body empty.
  std::optional<std::string> failure;
};

// The most of an error status's body that is read: enough for any explanation a service
// sends, never an image.
inline constexpr std::size_t kDefaultMaxErrorBodyBytes = std::size_t{64} << 10;

struct HttpClientOptions {
  std::chrono::milliseconds total_limit = kRequestTimeoutKnob.fallback;
  // A longer decoded body stops the transfer; the request fails with "回应过大".
  std::size_t max_answer_bytes = kMaxAnswerBytesKnob.fallback;
  // The CA certificates TLS peers are verified against; empty: libcurl's built-in roots.
  std::string ca_file = {};
  // The body of a status outside 200-299 is read up to this many decoded bytes; a longer
  // one stops the transfer and is dropped, the status still counts.
  std::size_t max_error_body_bytes = kDefaultMaxErrorBodyBytes;
  // The bodies of all requests in flight share this many bytes (of memory they hold). When
  // one more would pass it, the request holding the most fails with "回应过大", one after
  // the other until the rest fits: a small answer never pays for a large one.
  std::size_t max_answers_in_flight_bytes = kMaxAnswersInFlightBytesKnob.fallback;
};

// The one HTTP client of the process (libcurl's multi interface), shared by all requests:
// connections, TLS sessions and resolved names are reused between requests, and a request
// may take at most `total_limit`, connecting included, until its body has been read. Every
// content encoding libcurl supports is asked for, and answers are decoded before they are
// counted against a bound.
// Only http and https are spoken, for the request and for any redirect: another scheme would
// let an address send arbitrary bytes to any port (gopher, telnet) or probe local files.
// Such a request fails before anything is sent. An answer body is read up to a bound, so
// an endless answer cannot exhaust memory. Everything else is libcurl's default: TLS
// verification (against `ca_file` when given), proxy settings from the environment, HTTP/2
// where the server offers it.
//
// All transfers run on one thread owned by the client, so that no request ever blocks a
// thread of the caller. The thread is joined when the client is destroyed (so the last
// owner must not let go of it inside a completion); requests still running then complete
// with a failure. No exception leaves a libcurl callback or that thread: one that reaches
// them fails the request it belongs to, and the thread goes on with the others.
class HttpClient {
 public:
  using Completion = std::move_only_function<void(HttpReply)>;

  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Starts a POST; `done` is called exactly once, on the client's thread. Header values
  // that may not appear in a request (CR, LF, NUL or another control character), and an
  // address whose scheme is neither http nor https, are never sent: the request then fails
  // at once. A request whose stop was already requested fails at once as well, unsent.
  void start_post(HttpPostRequest request, Completion done);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The asynchronous form of `HttpClient::start_post` for Asio: the completion handler
// (signature void(HttpReply)) runs on its associated executor, never on the client's thread.
template <typename CompletionToken>
auto async_post(HttpClient& client, HttpPostRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(HttpReply)>(
      [&client](auto handler, HttpPostRequest request) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        client.start_post(std::move(request), [handler = std::move(handler),
                                               work = std::move(work)](HttpReply reply) mutable {
          auto executor = work.get_executor();
          boost::asio::post(std::move(executor),
                            [handler = std::move(handler), reply = std::move(reply)]() mutable {
                              std::move(handler)(std::move(reply));
                            });
        });
      },
      token, std::move(request));
}

}  // namespace corvid
