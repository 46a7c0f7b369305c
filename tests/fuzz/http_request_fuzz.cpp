// Any bytes a client may send to the server: each input is written to a fresh connection of the
// real HttpServer on 127.0.0.1 (Beast's parser, the routes, the CORS layer, the image endpoint
// on a real store, WebSocket upgrades and sessions), then the client closes its sending side.
// The server must answer with HTTP (or nothing) and close the connection promptly, without a
// crash, leak or runaway allocation. The input is also checked as a Host value against the
// host rule.
#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "store/task_store.hpp"
#include "web/host_rule.hpp"
#include "web/http_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The tasks the store holds; the seed corpus asks for their images by these ids.
constexpr std::string_view kWebpTaskId = "01J00000000000000000000001";
constexpr std::string_view kJpegTaskId = "01J00000000000000000000002";
constexpr std::string_view kDamagedTaskId = "01J00000000000000000000003";
constexpr std::string_view kQueuedTaskId = "01J00000000000000000000004";
constexpr std::string_view kNoCommaTaskId = "01J00000000000000000000005";

// A 1×1 lossless WebP and a tiny JPEG header; the endpoint only decodes the Base64.
constexpr std::string_view kWebpDataUrl =
    "data:image/webp;base64,UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";
constexpr std::string_view kJpegDataUrl = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2Q==";

constexpr std::string_view kPage = "<!doctype html><title>fuzz</title>";

// Longer than any answer should take; the server's own linger after a refused request is 2 s.
constexpr std::chrono::seconds kAnswerDeadline{10};

corvid::Task stored_task(std::string_view id, corvid::TaskStatus status,
                         std::optional<std::string_view> image) {
  corvid::Task task;
  task.id = std::string(id);
  task.prompt = "a corvid";
  task.resolution = "1k";
  task.status = status;
  task.progress = status == corvid::TaskStatus::completed ? 100 : 0;
  if (image)
    task.image = std::make_shared<const std::string>(*image);
  return task;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "http_request fuzz: %s\n", why.c_str());
  std::abort();
}

// The server, its state and its threads, made once per process.
class LoopbackServer {
 public:
  LoopbackServer() {
    directory_ =
        std::filesystem::temp_directory_path() / ("corvid-fuzz-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    auto store = corvid::TaskStore::open(directory_ / "corvid.db");
    if (!store)
      fail("store: " + store.error());
    const std::vector<corvid::Task> rows = {
        stored_task(kWebpTaskId, corvid::TaskStatus::completed, kWebpDataUrl),
        stored_task(kJpegTaskId, corvid::TaskStatus::completed, kJpegDataUrl),
        stored_task(kDamagedTaskId, corvid::TaskStatus::completed, "data:image/webp;base64,@@"),
        stored_task(kQueuedTaskId, corvid::TaskStatus::queued, std::nullopt),
        stored_task(kNoCommaTaskId, corvid::TaskStatus::completed, "data:image/webp"),
    };
    for (const auto& task : rows) {
      if (auto inserted = store->insert_task_row(task); !inserted)
        fail("insert: " + inserted.error());
      if (auto updated = store->update_task_row(task); !updated)
        fail("update: " + updated.error());
    }
    auto tasks = store->load_all_tasks();
    if (!tasks)
      fail("load: " + tasks.error());

    corvid::RuntimeConfig config;
    config.api_key = "fuzz-key";
    config.api_url = corvid::normalize_api_url("http://127.0.0.1:9");
    config.port = 0;
    // No task is ever started: the service address above is never contacted.
    config.max_concurrent = 0;
    state_ = std::make_shared<corvid::AppState>(io_.get_executor(), std::move(*store),
                                                std::move(*tasks), config);

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    server_ = std::make_shared<corvid::HttpServer>(io_, std::move(acceptor), state_, kPage,
                                                   std::make_shared<corvid::ConversionPool>());
    endpoint_ = tcp::endpoint(asio::ip::address_v4::loopback(), server_->local_port());
    server_->run();

    // Stands in for the scheduler: takes the ids that add_task messages queue, so that a
    // full queue never makes a session wait.
    asio::co_spawn(
        io_,
        [state = state_]() -> asio::awaitable<void> {
          while (co_await state->task_queue.pop()) {
          }
        },
        asio::detached);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~LoopbackServer() {
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Sends `request` on a new connection, closes the sending side and reads until the server
  // closes. Returns the first bytes of the answer.
  std::string exchange(std::string_view request) {
    asio::io_context client_io;
    tcp::socket socket(client_io);
    std::string head;
    bool closed = false;
    std::vector<char> buffer(64 * 1024);
    std::function<void()> read_more = [&] {
      socket.async_read_some(
          asio::buffer(buffer), [&](boost::system::error_code read_error, std::size_t size) {
            if (read_error) {
              closed = true;
              return;
            }
            if (head.size() < 16)
              head.append(buffer.data(), std::min<std::size_t>(size, 16 - head.size()));
            read_more();
          });
    };
    // Asynchronous throughout: libFuzzer's timer signals interrupt blocking socket calls.
    socket.async_connect(endpoint_, [&](boost::system::error_code ec) {
      if (ec)
        fail("connect: " + ec.message());
      asio::async_write(socket, asio::buffer(request.data(), request.size()),
                        [&socket](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          socket.shutdown(tcp::socket::shutdown_send, ignored);
                        });
      read_more();
    });
    client_io.run_for(kAnswerDeadline);
    if (!closed)
      fail("the server neither answered nor closed the connection within the deadline");
    return head;
  }

 private:
  std::filesystem::path directory_;
  asio::io_context io_;
  std::shared_ptr<corvid::AppState> state_;
  std::shared_ptr<corvid::HttpServer> server_;
  tcp::endpoint endpoint_;
  std::vector<std::thread> threads_;
};

// The host rule on the input taken as a Host value (the server applies it to the Host header
// of every request above): an allowed host is a short, plain authority; a refusal names the
// host as sent; a configured password lifts the rule.
void check_host_rule(std::string_view host) {
  const bool allowed = corvid::is_allowed_host(host, "mypc");
  if (allowed && host.find_first_of("/@?# \t\r\n") != std::string_view::npos)
    fail("a host with a path, user or white space passed the host rule");
  const auto refusal = corvid::host_refusal(host, "mypc", false);
  if (refusal.has_value() == allowed)
    fail("host_refusal disagrees with is_allowed_host");
  if (refusal && refusal->find(host) == std::string::npos)
    fail("the refusal does not name the host");
  if (corvid::host_refusal(host, "mypc", true))
    fail("a configured password did not lift the host rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LoopbackServer server;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_host_rule(input);
  const std::string head = server.exchange(input);
  if (!head.empty() && !head.starts_with("HTTP/1."))
    fail("the answer does not begin with an HTTP status line: " + head);
  return 0;
}
