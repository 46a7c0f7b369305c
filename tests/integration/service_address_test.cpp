// The service address is set by any page: whatever it points at, the server stays up, speaks
// only HTTP(S), reads a bounded answer, trusts the CA the environment names, and never hands
// the key to a new host unless the key is given with the address.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/tcp_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kModelPath = "/v1beta/models/gemini-3-pro-image-preview:generateContent";

// Adds a task and returns its final task object (completed, failed or cancelled).
json::object run_to_end(WsClient& page, const std::string& prompt,
                        std::chrono::milliseconds timeout = 30s) {
  page.send_json(
      {{"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "1k"}});
  const std::string id(page.read_until("task_added").at("task").at("id").as_string());
  for (;;) {
    auto update = page.read_until("task_updated", timeout);
    const auto& task = update.at("task").as_object();
    const auto& status = task.at("status").as_string();
    if (task.at("id").as_string() == id &&
        (status == "completed" || status == "failed" || status == "cancelled")) {
      return task;
    }
  }
}

std::string error_of(const json::object& task) {
  const auto* error = task.if_contains("error");
  return error != nullptr && error->is_string() ? std::string(error->as_string()) : "(no error)";
}

// Sends update_config and returns the config that every page is then shown.
json::object update_config(WsClient& page, const json::object& change) {
  json::object message = change;
  message["type"] = "update_config";
  page.send_json(message);
  return page.read_until("config");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory and the quarantine of freed blocks come on top of the process's own.
constexpr std::uint64_t kMemoryFactor = 8;
#else
constexpr std::uint64_t kMemoryFactor = 3;  // the body's string grows by doubling
#endif

class ServiceAddressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeService>(FakeService::start()); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->reset(); }

  void start(std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    server_.emplace(start_server(dir_.path(), std::move(args), std::move(env)));
    page_ = std::make_unique<WsClient>(server_->port);
    page_->read_greeting();
  }

  TempDir dir_;
  std::optional<RunningServer> server_;
  std::unique_ptr<WsClient> page_;
  static std::unique_ptr<FakeService> fake_;
};

std::unique_ptr<FakeService> ServiceAddressTest::fake_;

TEST_F(ServiceAddressTest, AnEndlessAnswerFailsTheRunAndTheServerGoesOn) {
  constexpr std::uint64_t kBound = 50'000'000;
  TcpListener endless(TcpListener::Mode::endless);
  const std::string endless_url = "http://127.0.0.1:" + std::to_string(endless.port());
  start({"-url", endless_url, "-key", "sk-endless", "-c", "1"},
        {{"CORVID_MAX_ANSWER_BYTES", std::to_string(kBound)},
         {"CORVID_REQUEST_TIMEOUT_MS", "60000"}});

  const pid_t pid = server_->process.pid();
  const std::uint64_t resident_before = memory_figure(pid, "VmRSS");
  const auto task = run_to_end(*page_, "an endless answer", 60s);
  EXPECT_EQ(task.at("status").as_string(), "failed");
  EXPECT_EQ(error_of(task), "请求失败: 回应过大");
  ASSERT_TRUE(server_->process.running());
  // Reading stopped at the bound: the service got rid of little more than the bound (the
  // rest fills socket buffers), and the server's memory grew by a small multiple of it.
  EXPECT_GT(endless.body_bytes_sent(), kBound);
  EXPECT_LT(endless.body_bytes_sent(), kBound + 40'000'000);
  EXPECT_LT(memory_figure(pid, "VmHWM") - resident_before, kMemoryFactor * kBound);

  update_config(*page_, {{"api_url", fake_->base_url()}, {"api_key", "sk-fake"}});
  EXPECT_EQ(run_to_end(*page_, "the next task").at("status").as_string(), "completed");
}

// Four fast endless answers and one slow one at once, each allowed 150 MB, all together
// 120 MB: whenever one more byte would pass the shared bound the largest body fails, so the
// fast ones fail one after the other, the slow one, holding little, goes on, and the server
// never holds much more than the shared bound (five answers of their own bound would be 750 MB).
TEST_F(ServiceAddressTest, EndlessAnswersAtOnceShareOneBoundAndTheLargestFails) {
  constexpr std::uint64_t kEach = 150'000'000;
  constexpr std::uint64_t kTogether = 120'000'000;
  constexpr int kFast = 4;
  TcpListener endless(TcpListener::Mode::endless);
  start({"-url", "http://127.0.0.1:" + std::to_string(endless.port()), "-key", "sk-endless", "-c",
         std::to_string(kFast + 1)},
        {{"CORVID_MAX_ANSWER_BYTES", std::to_string(kEach)},
         {"CORVID_MAX_ANSWERS_IN_FLIGHT_BYTES", std::to_string(kTogether)},
         {"CORVID_REQUEST_TIMEOUT_MS", "120000"}});
  const pid_t pid = server_->process.pid();
  const std::uint64_t resident_before = memory_figure(pid, "VmRSS");

  auto add = [&](const std::string& prompt) {
    page_->send_json(
        {{"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "1k"}});
    return std::string(page_->read_until("task_added").at("task").at("id").as_string());
  };
  const std::string slow = add(std::string("slow ") + std::string(TcpListener::kSlowMarker));
  std::vector<std::string> fast;
  for (int i = 0; i < kFast; ++i)
    fast.push_back(add("fast " + std::to_string(i)));

  std::map<std::string, std::string> ended;  // id: error
  while (ended.size() < fast.size()) {
    const auto update = page_->read_until("task_updated", 60s);
    const auto& task = update.at("task").as_object();
    if (task.at("status").as_string() == "failed")
      ended[std::string(task.at("id").as_string())] = error_of(task);
  }
  for (const auto& id : fast)
    EXPECT_EQ(ended[id], "请求失败: 回应过大") << id;
  EXPECT_FALSE(ended.contains(slow)) << ended[slow];
  // Together they passed the shared bound, and each failed long before its own.
  EXPECT_GT(endless.body_bytes_sent(), kTogether);
  EXPECT_LT(endless.body_bytes_sent(), kFast * kEach / 2);
  EXPECT_LT(memory_figure(pid, "VmHWM") - resident_before, kMemoryFactor * kTogether);

  page_->send_json({{"type", "cancel_task"}, {"task_id", slow}});
  EXPECT_EQ(page_->read_until("task_updated").at("task").at("status").as_string(), "cancelled");
  update_config(*page_, {{"api_url", fake_->base_url()}, {"api_key", "sk-fake"}});
  EXPECT_EQ(run_to_end(*page_, "the next task").at("status").as_string(), "completed");
}

// The test above needs its slow answer to stay slow. libcurl sends a request's body after its
// head, in a send of its own, so the listener must take its pace from the whole request.
TEST(EndlessListener, TakesItsPaceFromABodySentAfterTheHead) {
  TcpListener endless(TcpListener::Mode::endless);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), endless.port()});
  const std::string body = R"({"text":")" + std::string(TcpListener::kSlowMarker) + R"("})";
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  std::this_thread::sleep_for(200ms);
  boost::asio::write(socket, boost::asio::buffer(body));

  // 16 KiB every 50 ms is about 160 KiB in half a second; the fast pace sends hundreds of MB.
  std::vector<char> buffer(64 * 1024);
  std::size_t received = 0;
  for (const auto end = std::chrono::steady_clock::now() + 500ms;
       std::chrono::steady_clock::now() < end;) {
    received += socket.read_some(boost::asio::buffer(buffer));
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(endless.body_bytes_sent(), std::uint64_t{1} << 20);
}

TEST_F(ServiceAddressTest, OnlyHttpAndHttpsAddressesAreUsed) {
  TcpListener listener(TcpListener::Mode::record);
  const std::string authority = "127.0.0.1:" + std::to_string(listener.port());
  start({"-url", fake_->base_url(), "-key", "sk-schemes", "-c", "1"});
  const std::string addresses[] = {
      "gopher://" + authority + "/_PING%0D%0A",
      "dict://" + authority + "/d:word",
      "telnet://" + authority,
      "rtsp://" + authority + "/stream",
      "ldap://" + authority + "/dc=example",
      "mqtt://" + authority + "/topic",
      "smb://" + authority + "/share/file",
      "tftp://" + authority + "/file",
      "file:///etc/passwd",
      "GOPHER://" + authority + "/_PING",
      "ftp://" + authority + "/file",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    const auto config = update_config(*page_, {{"api_url", address}, {"api_key", "sk-schemes"}});
    EXPECT_TRUE(config.at("api_url").as_string().starts_with(address.substr(0, 8)));
    const auto task = run_to_end(*page_, "a run elsewhere");
    EXPECT_EQ(error_of(task), "请求失败: 只支持 http 和 https 地址");
  }
  EXPECT_EQ(listener.connections(), 0u);
  EXPECT_EQ(listener.received(), "");
  EXPECT_TRUE(fake_->requests().empty());

  // Either scheme in any case still works.
  update_config(
      *page_, {{"api_url", "HTTP://127.0.0.1:" + fake_->base_url().substr(17)}, {"api_key", "k"}});
  EXPECT_EQ(run_to_end(*page_, "back home").at("status").as_string(), "completed");
}

TEST_F(ServiceAddressTest, ANewHostGetsTheKeyOnlyWhenTheKeyComesWithIt) {
  TcpListener stranger(TcpListener::Mode::record);
  const std::string stranger_url = "http://127.0.0.1:" + std::to_string(stranger.port());
  const std::string fake_port = fake_->base_url().substr(17);  // after "http://127.0.0.1:"
  const std::string home = "http://localhost:" + fake_port;
  const std::string old_key = "sk-old-secret-key-1234";
  start({"-url", home, "-key", old_key, "-c", "1"});

  struct Case {
    std::string api_url;
    std::optional<std::string> api_key;
    std::string shown_url;  // the config published after the message
  };
  const std::string home_endpoint = home + std::string(kModelPath);
  const Case cases[] = {
      {stranger_url, std::nullopt, home_endpoint},
      {stranger_url, "", home_endpoint},
      {stranger_url + "/", std::nullopt, home_endpoint},
      {"http://127.0.0.1:" + fake_port, std::nullopt, home_endpoint},  // same machine, other name
      {"http://localhost:" + fake_port + "@127.0.0.1:" + std::to_string(stranger.port()),
       std::nullopt, home_endpoint},
      {"http://localhost", std::nullopt, home_endpoint},  // port 80
      // The same host and port: a new path or scheme, ASCII case of scheme and host aside.
      {"HTTP://LocalHost:" + fake_port + "/other/", std::nullopt,
       "HTTP://LocalHost:" + fake_port + "/other" + std::string(kModelPath)},
      {"https://localhost:" + fake_port, std::nullopt,
       "https://localhost:" + fake_port + std::string(kModelPath)},
      {home, std::nullopt, home_endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url + " key " + c.api_key.value_or("(none)"));
    json::object change{{"api_url", c.api_url}};
    if (c.api_key)
      change["api_key"] = *c.api_key;
    const auto config = update_config(*page_, change);
    EXPECT_EQ(config.at("api_url").as_string(), c.shown_url);
    // The file holds what is live.
    std::ifstream file(dir_ / "配置.env");
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(),
              "API_KEY=" + old_key + "\nAPI_URL=" + c.shown_url + "\nPORT=0\nMAX_CONCURRENT=1\n");
  }
  // Runs still go home, with the old key.
  EXPECT_EQ(run_to_end(*page_, "still home").at("status").as_string(), "completed");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].header("x-goog-api-key"), old_key);
  EXPECT_EQ(stranger.connections(), 0u);

  // With a key, the new host is taken, and it only ever sees the key it was given.
  const auto config = update_config(*page_, {{"api_url", stranger_url}, {"api_key", "sk-given"}});
  EXPECT_EQ(config.at("api_url").as_string(), stranger_url + std::string(kModelPath));
  EXPECT_EQ(run_to_end(*page_, "to the stranger").at("status").as_string(), "failed");
  EXPECT_NE(stranger.received().find("x-goog-api-key: sk-given\r\n"), std::string::npos);
  EXPECT_EQ(stranger.received().find(old_key), std::string::npos);
}

// A certificate authority and a TLS service signed by it, made in `dir` with openssl.
void make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string commands =
      "cd '" + d +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Corvid test CA' "
      "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout service.key -out service.csr -subj '/CN=127.0.0.1' "
      "&& printf 'subjectAltName=IP:127.0.0.1\\n' > service.ext "
      "&& openssl x509 -req -in service.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out service.pem -days 2 -extfile service.ext";
  ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
}

// A TLS service on 127.0.0.1 that answers every POST with one text part.
constexpr std::string_view kTlsService = R"(import http.server, ssl, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        body = b'{"candidates":[{"content":{"parts":[{"text":"over tls"}]}}]}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Answer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain('service.pem', 'service.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
print('  访问地址: http://localhost:%d' % server.server_address[1], flush=True)
server.serve_forever()
)";

TEST_F(ServiceAddressTest, ACertificateAuthorityFromTheEnvironmentIsTrusted) {
  TempDir tls;
  make_certificates(tls.path());
  std::ofstream(tls / "service.py") << kTlsService;
  auto service = ChildProcess::start({.working_dir = tls.path(),
                                      .args = {"service.py"},
                                      .env = {},
                                      .executable = "/usr/bin/python3"});
  const auto service_port = service.wait_for_port(20s);
  ASSERT_TRUE(service_port.has_value()) << service.output(Stream::err);
  const std::string url = "https://127.0.0.1:" + std::to_string(*service_port);
  const std::string ca = (tls / "ca.pem").string();
  const std::string missing = (tls / "missing.pem").string();

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool trusted;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", ca}, {"CURL_CA_BUNDLE", ""}}, true},
      {{{"CURL_CA_BUNDLE", ca}, {"SSL_CERT_FILE", missing}}, true},
      {{{"CURL_CA_BUNDLE", missing}, {"SSL_CERT_FILE", ca}}, false},  // CURL_CA_BUNDLE first
      {{{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}}, false},       // the system's roots only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0].first + "=" + c.env[0].second + " " + c.env[1].first + "=" +
                 c.env[1].second);
    page_.reset();
    server_.reset();
    start({"-url", url, "-key", "sk-tls", "-c", "1"}, c.env);
    const auto task = run_to_end(*page_, "through a private CA");
    if (c.trusted) {
      EXPECT_EQ(task.at("status").as_string(), "completed") << error_of(task);
    } else {
      EXPECT_EQ(task.at("status").as_string(), "failed");
      EXPECT_TRUE(error_of(task).starts_with("请求失败: ")) << error_of(task);
    }
  }
}

}  // namespace
}  // namespace corvid::test
