/*
 * Runs the fake generation service as a child process and talks to it over plain HTTP on loopback.
 * Starting it launches the program, takes the port from its first output line and hands both to
 * the new object. The control methods then go through one shared helper, which opens a fresh
 * connection for each call and turns any failure into an exception. Between calls the object
 * therefore holds nothing but the process and the port.
 */
#include "support/fake_service.hpp"

#include <strings.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace corvid::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// One control exchange on its own connection; throws unless the fake answers 200.
std::string control(std::uint16_t port, http::verb method, std::string_view target,
                    std::string body = {}) {
  // The calls below are synchronous, so the io_context is never run; it only backs the socket.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
  if (error) {
    throw std::runtime_error("fake service: cannot connect: " + error.message());
  }
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Derives the length header from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // A failed write skips the read; the check below reports either error together with the target.
  if (!error) {
    http::read(socket, buffer, response, error);
  }
  if (error) {
    throw std::runtime_error("fake service: " + std::string(target) + ": " + error.message());
  }
  // The answer's body goes into the message, so the fake's own explanation shows up in the test
  // output.
  if (response.result() != http::status::ok) {
    throw std::runtime_error("fake service: " + std::string(target) + " answered " +
                             std::to_string(response.result_int()) + ": " + response.body());
  }
  return std::move(response.body());
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // The sizes are compared first because strncasecmp looks at no more than name.size()
    // characters: "x-goog" would otherwise match "x-goog-api-key".
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

FakeService FakeService::start() {
  auto process = ChildProcess::start({.working_dir = std::filesystem::temp_directory_path(),
                                      .args = {"0"},
                                      .env = {},
                                      .executable = FAKE_SERVICE_EXE});
  // The child has to print its port at the start of its first line; ten seconds without a line
  // count as a failed start.
  const auto line = process.next_line(Stream::out, 10s);
  std::uint16_t port = 0;
  // from_chars reports a number that does not fit 16 bits as an error, so 8080 passes and 70000
  // does not. Without a line the error stays clear, and the test of line itself catches that case.
  const auto parsed =
      line ? std::from_chars(line->data(), line->data() + line->size(), port).ec : std::errc{};
  if (!line || parsed != std::errc{} || port == 0) {
    throw std::runtime_error("fake service did not start: " + process.output(Stream::err));
  }
  // The child moves into the object, which from here on owns it.
  return FakeService(std::move(process), port);
}

FakeService::FakeService(ChildProcess process, std::uint16_t port)
    : process_(std::move(process)), port_(port) {}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeService::endpoint_url() const {
  return base_url() + "/v1beta/models/gemini-3-pro-image-preview:generateContent";
}

void FakeService::queue(std::string_view behaviours_json) const {
  control(port_, http::verb::post, "/control/next", std::string(behaviours_json));
}

void FakeService::reset() const {
  control(port_, http::verb::post, "/control/reset");
}

FakeReport FakeService::report() const {
  // at(), the as_ calls and to_number throw on a missing key, a wrong type or a number out of
  // range, so an unexpected answer fails the test instead of yielding zeros.
  const json::value answer = json::parse(control(port_, http::verb::get, "/control/requests"));
  FakeReport report;
  report.connections = answer.at("connections").to_number<std::uint64_t>();
  for (const json::value& element : answer.at("requests").as_array()) {
    const json::object& record = element.as_object();
    FakeRequest request{.method = std::string(record.at("method").as_string()),
                        .target = std::string(record.at("target").as_string()),
                        .headers = {},
                        .body = std::string(record.at("body").as_string()),
                        .connection = record.at("connection").to_number<std::uint64_t>(),
                        .peer_port = record.at("peer_port").to_number<std::uint16_t>()};
    for (const json::value& header : record.at("headers").as_array()) {
      request.headers.emplace_back(std::string(header.as_array().at(0).as_string()),
                                   std::string(header.as_array().at(1).as_string()));
    }
    report.requests.push_back(std::move(request));
  }
  return report;
}

}  // namespace corvid::test
