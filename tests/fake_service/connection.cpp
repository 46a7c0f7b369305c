/*
 * Serves one client connection as a coroutine, request after request, until either side ends it.
 * Control requests script and inspect the shared ServiceState; a POST to a generation address is
 * recorded there and then answered as a Behaviour says, which may mean delays, half a body or no
 * reply at all. Ordinary replies go through Beast, but generation answers are written by hand as
 * raw HTTP, so that a Content-Length can be announced and not honoured.
 */
#include "connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "answer_body.hpp"
#include "gzip.hpp"

namespace fake_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using Request = http::request<http::string_body>;

// 1 GiB. Beast's parser has a much lower default limit for requests, which large inline images
// would exceed.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

asio::awaitable<void> sleep_for(std::int64_t milliseconds) {
  // The timer runs on the coroutine's own executor, so waiting suspends this connection without
  // blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(milliseconds));
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_generation_target(std::string_view target) {
  // The query is cut off first, so "/x:generateContent?a=1" still matches. Without a "?" find
  // gives npos and the whole target is compared.
  return target.substr(0, target.find('?')).ends_with(":generateContent");
}

std::string reason_of(int status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  // A status Beast does not know, such as 700, still needs some reason text for the hand-written
  // status line.
  return reason == "<unknown-status>" ? std::string("Fake Status") : std::string(reason);
}

asio::awaitable<void> write_json(tcp::socket& socket, const Request& request, http::status status,
                                 const json::value& body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  response.body() = json::serialize(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  response.prepare_payload();
  co_await http::async_write(socket, response, asio::use_awaitable);
}

struct ControlReply {
  http::status status;
  json::value body;
};

// Not a coroutine: g++ 12 coroutines (src/README.md).
ControlReply control_reply(const Request& request, ServiceState& state) {
  const std::string_view target = request.target();
  if (request.method() == http::verb::get && target == "/control/requests") {
    return {http::status::ok, state.report()};
  }
  if (request.method() == http::verb::post && target == "/control/reset") {
    state.reset();
    return {http::status::ok, json::object{{"ok", true}}};
  }
  if (request.method() != http::verb::post || target != "/control/next") {
    return {http::status::not_found, json::object{{"error", "no such control endpoint"}}};
  }
  boost::system::error_code error;
  const json::value script = json::parse(request.body(), error);
  if (error) {
    return {http::status::bad_request, json::object{{"error", "not JSON: " + error.message()}}};
  }
  std::vector<Behaviour> behaviours;
  // Wraps a lone object so that the loop below handles one behaviour and a list alike.
  const json::array single{script};
  for (const json::value& element : script.is_array() ? script.get_array() : single) {
    auto behaviour = behaviour_from_json(element);
    if (!behaviour) {
      return {http::status::bad_request, json::object{{"error", behaviour.error()}}};
    }
    behaviours.push_back(std::move(*behaviour));
  }
  // Queued only after the whole script has been checked, so one bad element leaves the queue as it
  // was.
  state.queue_behaviours(std::move(behaviours));
  return {http::status::ok, json::object{{"queued", state.queued_count()}}};
}

ControlReply not_found_reply() {
  return {http::status::not_found, json::object{{"error", "not a generateContent address"}}};
}

struct Answer {
  int status;
  std::string body;
  bool gzip = false;  // the body is gzip-compressed
};

// Reports a behaviour that could not be carried out; the 400 takes the place of the status it
// asked for.
Answer refused(const std::string& why) {
  return {400, json::serialize(json::object{{"error", why}})};
}

Answer answer_of(const Behaviour& behaviour) {
  auto made = make_answer_body(behaviour);
  if (!made) {
    return refused(made.error());
  }
  if (!behaviour.gzip) {
    return {behaviour.status, std::move(*made)};
  }
  // Compression comes last, so the Content-Length computed later is that of the compressed bytes.
  auto compressed = gzip_compress(*made);
  if (!compressed) {
    return refused(compressed.error());
  }
  return {behaviour.status, std::move(*compressed), true};
}

// Answers one generation request as `behaviour` says; false when the connection must end.
asio::awaitable<bool> answer_generation(tcp::socket& socket, const Request& request,
                                        const Behaviour& behaviour) {
  if (behaviour.delay_ms > 0) {
    co_await sleep_for(behaviour.delay_ms);
  }
  // Tested after the delay, so both settings together make the client wait and then lose the
  // connection without a single byte.
  if (behaviour.drop == Drop::before_status) {
    co_return false;
  }
  auto [status, body, gzip] = answer_of(behaviour);
  const bool keep_alive = request.keep_alive() && !behaviour.close;
  std::string head;
  if (behaviour.interim) {
    // Goes out in the same write as the final head, unlike the reply to an Expect header in
    // serve_connection.
    head += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  head += "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Content-Type: " + behaviour.content_type + "\r\n";
  if (gzip) {
    head += "Content-Encoding: gzip\r\n";
  }
  // Gives the full size even when only half is sent, which is how the client can tell that the
  // body was cut short.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";

  if (behaviour.drop == Drop::mid_body || behaviour.stall_ms > 0) {
    // A body of 101 bytes is sent as 50 and then 51. The buffers only refer to `head` and `body`,
    // which stay alive in the coroutine frame across each wait.
    const std::size_t half = body.size() / 2;
    co_await asio::async_write(socket,
                               std::array{asio::buffer(head), asio::buffer(body.data(), half)},
                               asio::use_awaitable);
    // The cut wins over stall_ms: with both set there is no pause, and the connection ends right
    // after the first half.
    if (behaviour.drop == Drop::mid_body) {
      co_return false;
    }
    co_await sleep_for(behaviour.stall_ms);
    co_await asio::async_write(socket, asio::buffer(body.data() + half, body.size() - half),
                               asio::use_awaitable);
  } else {
    co_await asio::async_write(socket, std::array{asio::buffer(head), asio::buffer(body)},
                               asio::use_awaitable);
  }
  co_return keep_alive;
}

Behaviour behaviour_for(const Request& request, ServiceState& state) {
  // A queued behaviour comes before a directive in the body, which is then not even looked for.
  if (auto queued = state.take_queued_behaviour()) {
    return std::move(*queued);
  }
  if (const auto directive = find_directive(request.body())) {
    if (auto parsed = behaviour_from_directive(*directive)) {
      return std::move(*parsed);
    } else {
      Behaviour refusal;
      refusal.status = 400;
      // `raw` carries the message because make_answer_body returns it ahead of its usual error
      // form, while the status stays 400.
      refusal.raw = json::serialize(json::object{{"error", "bad directive: " + parsed.error()}});
      return refusal;
    }
  }
  return Behaviour{};
}

ReceivedRequest received(const Request& request, std::uint64_t connection,
                         std::uint16_t peer_port) {
  ReceivedRequest record{.method = std::string(request.method_string()),
                         .target = std::string(request.target()),
                         .headers = {},
                         .body = request.body(),
                         .connection = connection,
                         .peer_port = peer_port};
  // Fields are copied one by one, so a repeated header keeps an entry for each occurrence.
  for (const auto& field : request) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return record;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServiceState& state) {
  // Counted once per connection, so requests sent over the same connection are recorded with the
  // same number.
  const std::uint64_t connection = state.count_connection();
  boost::system::error_code ignored;
  // If the peer is already gone, the error is swallowed and the port is recorded as 0.
  const std::uint16_t peer_port = socket.remote_endpoint(ignored).port();
  // Lives outside the loop because a read may already take in bytes of the next request, which the
  // next round must find here.
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles one message only, hence a new one for each request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // The header is read on its own so that a client waiting for "100 Continue" gets it before
      // it sends the body.
      co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
      if (parser.get()[http::field::expect] == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue), asio::use_awaitable);
      }
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      const Request request = parser.release();

      bool keep_open = request.keep_alive();
      if (request.target().starts_with("/control/")) {
        const ControlReply reply = control_reply(request, state);
        co_await write_json(socket, request, reply.status, reply.body);
      } else if (is_generation_target(request.target()) && request.method() == http::verb::post) {
        // Recorded before answering, so that a request shows up in the report even if it is
        // delayed or dropped.
        state.record(received(request, connection, peer_port));
        // The temporary Behaviour lives until the whole co_await expression has finished, so
        // passing it by reference holds across the waits.
        keep_open = co_await answer_generation(socket, request, behaviour_for(request, state));
      } else {
        const ControlReply reply = not_found_reply();
        co_await write_json(socket, request, reply.status, reply.body);
      }
      if (!keep_open) {
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    // The peer went away or sent something unreadable: the connection simply ends.
  }
  // The error_code forms are used because the peer may have closed already, and a throw here would
  // be outside the try block.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace fake_service
