// Any bytes a client may send to the server: each input is written to a fresh connection of the
// real HttpServer on 127.0.0.1 (Beast's parser, the routes, the CORS layer, the image endpoint
// on a real store, WebSocket upgrades and sessions), then the client closes its sending side.
// The server must answer with well-formed HTTP answers (or nothing) and close the connection
// promptly, without a crash, leak or runaway allocation. The input is also checked as a Host
// value against the host rule.
//
// Every input goes to two servers, each over a store of the same tasks: one without an access
// password, and one with a password, where it reaches the login form, login attempts (with the
// limit, whose window is shortened so that most attempts are judged on the password) and the gate
// in front of every other route. There, no request may be served (2xx, or 101 for a WebSocket)
// without a session, except GET/HEAD /login and preflights. The requests of the input are read with
// the server's own parser and limits, so each answer is matched to its request.
//
// A session can only come from a right password, which the fuzzer will hardly find. So the
// target logs in itself (again after an input that logged it out: nothing else may end it), checks
// that its session is let through where a request without it is not, and puts its cookie value
// wherever an input says "@SESSION@": requests that carry it are exempt from the gate's invariant,
// and the routes behind the gate are fuzzed too.
#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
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
#include <tuple>
#include <vector>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "store/task_store.hpp"
#include "web/access/access_gate.hpp"
#include "web/access/host_rule.hpp"
#include "web/http_server.hpp"
#include "web/http_session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kAccessPassword = "fuzz-password";
// Replaced by the value of the target's own session cookie in what the guarded server gets.
constexpr std::string_view kSessionMarker = "@SESSION@";

// The tasks the store holds; the seed corpus asks for their images by these ids.
constexpr std::string_view kWebpTaskId = "01J00000000000000000000001";
constexpr std::string_view kJpegTaskId = "01J00000000000000000000002";
constexpr std::string_view kDamagedTaskId = "01J00000000000000000000003";
constexpr std::string_view kQueuedTaskId = "01J00000000000000000000004";
constexpr std::string_view kNoCommaTaskId = "01J00000000000000000000005";
// An edit task whose references are served at /api/task_ref/{id}/{0..4}: one of each kind the
// route tells apart (a listed image type, a type it must never serve as such, no type, damaged
// Base64, no data URL at all).
constexpr std::string_view kReferenceTaskId = "01J00000000000000000000006";

// A 1×1 lossless WebP and a tiny JPEG header; the endpoint only decodes the Base64.
constexpr std::string_view kWebpDataUrl =
    "data:image/webp;base64,UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";
constexpr std::string_view kJpegDataUrl = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2Q==";

constexpr std::string_view kPage = "<!doctype html><title>fuzz</title>";

// Longer than any answer should take; the server's own linger after a refused request is 2 s.
constexpr std::chrono::seconds kAnswerDeadline{10};

// The media types a reference may be answered with: never one a browser would run.
constexpr std::string_view kReferenceTypes[] = {
    "image/png",  "image/jpeg", "image/webp", "image/gif",
    "image/avif", "image/heic", "image/heif", "application/octet-stream",
};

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
  // `access_password` empty: no password.
  explicit LoopbackServer(std::string_view access_password) {
    directory_ =
        std::filesystem::temp_directory_path() / ("corvid-fuzz-http-" + std::to_string(::getpid()) +
                                                  (access_password.empty() ? "-open" : "-guarded"));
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
        stored_task(kReferenceTaskId, corvid::TaskStatus::failed, std::nullopt),
    };
    for (auto task : rows) {
      if (task.id == kReferenceTaskId) {
        task.mode = corvid::TaskMode::img2img;
        task.ref_images = std::make_shared<const corvid::ImageList>(corvid::ImageList{
            std::string(kJpegDataUrl), "data:text/html;base64,PHNjcmlwdD4=", "data:;base64,AAAA",
            "data:image/png;base64,@@", "no data URL"});
      }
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
    config.access_password = std::string(access_password);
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
  // closes. Returns every byte the server sent.
  std::string exchange(std::string_view request) {
    asio::io_context client_io;
    tcp::socket socket(client_io);
    std::string answer;
    bool closed = false;
    std::vector<char> buffer(64 * 1024);
    std::function<void()> read_more = [&] {
      socket.async_read_some(asio::buffer(buffer),
                             [&](boost::system::error_code read_error, std::size_t size) {
                               if (read_error) {
                                 closed = true;
                                 return;
                               }
                               answer.append(buffer.data(), size);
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
    return answer;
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
  const corvid::MachineNames machine{"mypc", "mypc.corp.example"};
  const bool allowed = corvid::is_allowed_host(host, machine);
  if (allowed && host.find_first_of("/@?# \t\r\n") != std::string_view::npos)
    fail("a host with a path, user or white space passed the host rule");
  const auto refusal = corvid::host_refusal(host, machine, false);
  if (refusal.has_value() == allowed)
    fail("host_refusal disagrees with is_allowed_host");
  if (refusal && refusal->find(host) == std::string::npos)
    fail("the refusal does not name the host");
  if (corvid::host_refusal(host, machine, true))
    fail("a configured password did not lift the host rule");
}

struct SentRequest {
  http::verb method;
  std::string path;  // the target up to its query
  bool carries_session;
};

// Feeds `bytes` to `parser` until it holds one whole message, the bytes run out or it finds an
// error: how many bytes the message took, and the error (none when it is whole).
template <class Parser>
std::pair<std::size_t, beast::error_code> feed_one_message(Parser& parser, std::string_view bytes) {
  std::size_t used = 0;
  beast::error_code ec;
  while (!parser.is_done()) {
    const std::size_t taken =
        parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += taken;
    if (ec == http::error::need_more && taken > 0)
      ec = {};
    if (ec || taken == 0)
      break;
  }
  return {used, ec};
}

// The requests at the start of `bytes`, as the server's parser with its limits reads them, up
// to the first that is incomplete or malformed (which the server answers with a 4xx at most).
// A request carries the session when its bytes contain `session` anywhere.
//
// Beast applies the header limit to the start line and to the fields separately, and to as
// many bytes as one read has brought in, so a header a little over the limit may be refused
// (431) or read whole depending on how the server's reads fall. Such a request is taken as
// sent, and it is the last: its answer may be either.
std::vector<SentRequest> requests_in(std::string_view bytes, std::string_view session) {
  std::vector<SentRequest> requests;
  while (!bytes.empty()) {
    std::optional<http::request_parser<http::string_body>> parser;
    const auto parse = [&](std::size_t header_limit) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(header_limit));
      parser->body_limit(corvid::HttpSession::kBodyLimit);
      parser->eager(true);
      return feed_one_message(*parser, bytes);
    };
    auto [used, ec] = parse(corvid::HttpSession::kHeaderLimit);
    const bool over_header_limit = !parser->is_done() && ec == http::error::header_limit;
    if (over_header_limit)
      std::tie(used, ec) = parse(2 * corvid::HttpSession::kHeaderLimit);
    if (!parser->is_done())
      break;
    const std::string_view target = parser->get().target();
    const std::string_view sent = bytes.substr(0, used);
    requests.push_back({parser->get().method(), std::string(target.substr(0, target.find('?'))),
                        !session.empty() && sent.find(session) != std::string_view::npos});
    if (over_header_limit)
      break;
    bytes.remove_prefix(used);
  }
  return requests;
}

// The status of each answer in `answer`, read as a client reads them: the answer to a HEAD
// request has no body, and what follows a 101 is no longer HTTP. Anything else than a sequence
// of complete HTTP answers is a finding.
// A successful answer to the reference route must carry one of kReferenceTypes.
void check_reference_type(const SentRequest& request,
                          const http::response<http::string_body>& answer) {
  if (!request.path.starts_with("/api/task_ref/") || answer.result_int() != 200)
    return;
  const std::string_view type = answer[http::field::content_type];
  if (std::find(std::begin(kReferenceTypes), std::end(kReferenceTypes), type) ==
      std::end(kReferenceTypes))
    fail("a reference was served as " + std::string(type) + ": " + request.path);
}

std::vector<unsigned> answer_statuses(std::string_view answer,
                                      const std::vector<SentRequest>& requests) {
  std::vector<unsigned> statuses;
  while (!answer.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    if (statuses.size() < requests.size() && requests[statuses.size()].method == http::verb::head) {
      parser.skip(true);
    }
    const auto [used, ec] = feed_one_message(parser, answer);
    if (!parser.is_done()) {
      fail("answer " + std::to_string(statuses.size() + 1) + " is not a complete HTTP answer (" +
           (ec ? ec.message() : "cut short") + "): " + std::string(answer.substr(0, 64)));
    }
    statuses.push_back(parser.get().result_int());
    if (statuses.size() <= requests.size())
      check_reference_type(requests[statuses.size() - 1], parser.get());
    answer.remove_prefix(used);
    if (statuses.back() == 101)
      break;
  }
  return statuses;
}

// Each complete request is answered once at most, and what follows them (a request that is
// malformed or over a limit) at most with a refusal (4xx) of its own.
void check_answer_count(const std::vector<SentRequest>& requests,
                        const std::vector<unsigned>& statuses) {
  const bool extra = statuses.size() > requests.size();
  if (statuses.size() > requests.size() + 1 ||
      (extra && (statuses.back() < 400 || statuses.back() >= 500))) {
    fail(std::to_string(statuses.size()) + " answers (the last " + std::to_string(statuses.back()) +
         ") to " + std::to_string(requests.size()) + " complete requests");
  }
}

bool served(unsigned status) {
  return status == 101 || (status >= 200 && status < 300);
}

// With a password set, only the login form and preflights are served without a session.
void check_gate(const std::vector<SentRequest>& requests, const std::vector<unsigned>& statuses) {
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (!served(statuses[i]))
      continue;
    if (i >= requests.size())
      fail("answer " + std::to_string(i + 1) + " (" + std::to_string(statuses[i]) +
           ") answers no complete request");
    const SentRequest& request = requests[i];
    const bool login_form =
        (request.method == http::verb::get || request.method == http::verb::head) &&
        request.path == "/login" && statuses[i] != 101;
    if (request.carries_session || request.method == http::verb::options || login_form)
      continue;
    fail("with a password set, " + std::string(http::to_string(request.method)) + " " +
         request.path + " was answered " + std::to_string(statuses[i]) + " without a session");
  }
}

// /logout is never served: without a password it is an unknown path (404, or 403 from the host
// rule), with one it answers 303 at best. Preflights answer before any route.
void check_logout(const std::vector<SentRequest>& requests, const std::vector<unsigned>& statuses,
                  bool password_set) {
  for (std::size_t i = 0; i < statuses.size() && i < requests.size(); ++i) {
    if (requests[i].path != "/logout" || requests[i].method == http::verb::options)
      continue;
    // Without a password the host rule may refuse it first (403).
    if (password_set ? served(statuses[i]) : statuses[i] != 404 && statuses[i] != 403) {
      fail(std::string(http::to_string(requests[i].method)) + " /logout was answered " +
           std::to_string(statuses[i]) + (password_set ? " with a password set" : " without one"));
    }
  }
}

// Whether some POST /logout that carried the session was answered 303: only such a request
// may have ended it.
bool may_have_logged_out(const std::vector<SentRequest>& requests,
                         const std::vector<unsigned>& statuses) {
  for (std::size_t i = 0; i < statuses.size() && i < requests.size(); ++i) {
    if (requests[i].method == http::verb::post && requests[i].path == "/logout" &&
        requests[i].carries_session && statuses[i] == 303) {
      return true;
    }
  }
  return false;
}

std::string with_session(std::string_view input, std::string_view session) {
  std::string replaced;
  for (;;) {
    const auto marker = input.find(kSessionMarker);
    replaced.append(input.substr(0, marker));
    if (marker == std::string_view::npos)
      return replaced;
    replaced.append(session);
    input.remove_prefix(marker + kSessionMarker.size());
  }
}

// The one status of the answer to a single request.
unsigned status_of(LoopbackServer& server, const std::string& request) {
  const auto statuses = answer_statuses(server.exchange(request), requests_in(request, {}));
  if (statuses.size() != 1)
    fail("a fixture request got " + std::to_string(statuses.size()) + " answers: " + request);
  return statuses.front();
}

// Logs in to the guarded server with the right password and checks that the session is let
// through on the page, an image and the WebSocket, where the same requests without it are
// not. Returns the cookie's value.
std::string open_session(LoopbackServer& server) {
  const std::string form = "password=" + std::string(kAccessPassword);
  const std::string login =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  // The input just before may have spent this address's failed logins (a window of 50 ms),
  // or earlier ones those all addresses share: then every login, the right one too, is
  // refused with 429 (a page with the wait) until the window (for the total, ten windows)
  // has passed. That is the limit working, so the login waits it out and tries again.
  std::string answer;
  http::response<http::string_body> response;
  for (int attempt = 0;; ++attempt) {
    answer = server.exchange(login);
    // Eager, so that an answer with a body (the 429's page) is read whole, not its head alone.
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (const auto [used, ec] = feed_one_message(parser, answer); ec || !parser.is_done())
      fail("the right password did not log in: " + answer.substr(0, 200));
    response = parser.release();
    if (response.result_int() != 429 || attempt == 4)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  if (response.result_int() != 303)
    fail("the right password did not log in: " + answer.substr(0, 200));
  const std::string cookie(response[http::field::set_cookie]);
  const std::string prefix = std::string(corvid::AccessGate::kCookieName) + "=";
  const auto end = cookie.find(';');
  if (!cookie.starts_with(prefix) || end == std::string::npos)
    fail("the login set no session cookie: " + cookie);
  const std::string session = cookie.substr(prefix.size(), end - prefix.size());

  struct Probe {
    std::string target;
    std::string headers;
    unsigned with_session;
    unsigned without_session;
  };
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Probe probes[] = {
      {"/", "", 200, 303},
      {"/api/task_image/" + std::string(kWebpTaskId), "", 200, 401},
      {"/api/task_ref/" + std::string(kReferenceTaskId) + "/0", "", 200, 401},
      {"/ws", upgrade, 101, 401},
  };
  for (const Probe& probe : probes) {
    const std::string request =
        "GET " + probe.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + probe.headers;
    const unsigned with =
        status_of(server, request + "Cookie: a=1; " + prefix + session + "\r\n\r\n");
    const unsigned without = status_of(server, request + "Cookie: " + prefix + "0\r\n\r\n");
    if (with != probe.with_session || without != probe.without_session)
      fail("GET " + probe.target + " answered " + std::to_string(with) + " with the session and " +
           std::to_string(without) + " without it");
  }
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed logins are forgotten after 50 ms, so most attempts are judged on their password
  // and only inputs with several of them reach the limit's 429.
  ::setenv("CORVID_LOGIN_WINDOW_MS", "50", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LoopbackServer open_server("");
  static LoopbackServer guarded_server(kAccessPassword);
  static std::string session = open_session(guarded_server);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_host_rule(input);

  const auto requests = requests_in(input, {});
  const auto statuses = answer_statuses(open_server.exchange(input), requests);
  check_answer_count(requests, statuses);
  check_logout(requests, statuses, false);

  const std::string guarded_input = with_session(input, session);
  const auto guarded_requests = requests_in(guarded_input, session);
  const auto guarded_statuses =
      answer_statuses(guarded_server.exchange(guarded_input), guarded_requests);
  check_answer_count(guarded_requests, guarded_statuses);
  check_gate(guarded_requests, guarded_statuses);
  check_logout(guarded_requests, guarded_statuses, true);

  // The target's session survives every input but a log-out with it; after one it is replaced.
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                           std::string(corvid::AccessGate::kCookieName) + "=" + session +
                           "\r\n\r\n";
  if (status_of(guarded_server, page) != 200) {
    if (!may_have_logged_out(guarded_requests, guarded_statuses))
      fail("the session ended without a log-out");
    session = open_session(guarded_server);
  }
  return 0;
}
