// The access password against the real executable: what every route answers with and without
// a session, the login form and its cookie, the limit on failed attempts and its end, the
// WebSocket refusal, and the configuration file keeping (or, unset, never gaining) the line.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

// Spaces, "&", "=" and non-ASCII text: the form body must be decoded, not taken as sent.
const std::string kPassword = "绝密 p@ss&word=1+";
constexpr std::string_view kEndpoint = "/v1beta/models/gemini-3-pro-image-preview:generateContent";

std::string form_encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(c);
    } else if (c == ' ') {
      encoded.push_back('+');
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
    }
  }
  return encoded;
}

std::string login_request(std::string_view password) {
  const std::string body = "password=" + form_encode(password);
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class AccessTest : public ServerTest {
 protected:
  // The file holds a key and `password_line` (with its line feed, or nothing).
  void start_with(std::string_view password_line,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    write_file(config_file(), "API_KEY=sk-file-key\n" + std::string(password_line));
    server_.emplace(start_server(dir_.path(), {"-c", "0"}, std::move(env)));
    port_ = server_->port;
  }
  void start_guarded(std::vector<std::pair<std::string, std::string>> env = {}) {
    start_with("ACCESS_PASSWORD=" + kPassword + "\n", std::move(env));
  }
  std::filesystem::path config_file() const { return dir_ / "配置.env"; }

  RawResponse ask(std::string_view request, bool head = false) {
    auto response = http_exchange(port_, request, head);
    if (!response)
      throw std::runtime_error("no answer to: " + std::string(request.substr(0, 80)));
    answers_.push_back(response->body);
    for (const auto& [name, value] : response->headers)
      answers_.push_back(value);
    return *response;
  }
  // Logs in with the right password; the "corvid_session=..." pair to send back.
  std::string log_in() {
    const auto response = ask(login_request(kPassword));
    EXPECT_EQ(response.status, 303);
    const std::string cookie = response.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Nothing the server answered or printed so far holds the password.
  void expect_password_never_shown() {
    for (const auto& text : answers_)
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(server_->process.output(Stream::out).find(kPassword), std::string::npos);
    EXPECT_EQ(server_->process.output(Stream::err).find(kPassword), std::string::npos);
  }

  std::vector<std::string> answers_;
};

// A browser's upgrade request for /ws, with `extra` header lines.
std::string ws_upgrade(std::string_view extra = {}) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

TEST_F(AccessTest, EveryRouteWithAndWithoutASession) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .image = "data:image/jpeg;base64," + base64_encode(jpeg)}});
  start_guarded();
  const std::string cookie = "Cookie: " + log_in() + "\r\n";
  const std::string image = "/api/task_image/" + seed_id(1);
  struct Case {
    std::string method, target;
    int without, with;  // status without and with the session cookie
  };
  const Case cases[] = {
      {"GET", "/", 303, 200},
      {"HEAD", "/", 303, 200},
      {"GET", "/?from=bookmark", 303, 200},
      {"POST", "/", 405, 405},
      {"GET", image, 401, 200},
      {"HEAD", image, 401, 200},
      {"GET", "/api/task_image/missing", 401, 404},
      {"GET", "/api/task_thumb/missing", 401, 404},
      {"DELETE", image, 401, 405},
      {"GET", "/api/", 401, 404},
      {"GET", "/api/anything?x", 401, 404},
      {"GET", "/ws", 401, 400},  // no upgrade headers
      {"POST", "/ws", 401, 405},
      {"GET", "/login", 200, 200},
      {"HEAD", "/login", 200, 200},
      {"PUT", "/login", 405, 405},
      {"GET", "/nowhere", 404, 404},
      {"GET", "/api", 404, 404},
  };
  for (const auto& c : cases) {
    for (const bool with_cookie : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.target + (with_cookie ? " with" : " without") + " cookie");
      const auto response =
          ask(simple_request(c.method, c.target, with_cookie ? cookie : ""), c.method == "HEAD");
      const int expected = with_cookie ? c.with : c.without;
      EXPECT_EQ(response.status, expected);
      expect_cors(response);
      if (expected == 303) {
        EXPECT_EQ(response.header("location"), "/login");
        EXPECT_EQ(response.body, "");
      } else if (expected == 401) {
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.body.empty(), c.method == "HEAD");
      } else if (expected == 200 && c.target == image) {
        EXPECT_EQ(response.header("content-type"), "image/jpeg");
      } else if (expected == 200) {
        EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
      } else if (expected == 405) {
        EXPECT_EQ(response.header("allow"), c.target == "/login" ? "GET,HEAD,POST" : "GET,HEAD");
      }
    }
  }
  // Preflights answer before the gate, as they do without a password.
  for (const std::string& target : std::vector<std::string>{"/", "/ws", image, "/login"}) {
    SCOPED_TRACE(target);
    const auto preflight = ask(simple_request("OPTIONS", target));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.body, "");
  }
  expect_password_never_shown();
}

TEST_F(AccessTest, LoginFormWrongAndRightPasswordAndTheCookie) {
  start_guarded();
  const auto form = ask(simple_request("GET", "/login"));
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(form.header("cache-control"), "no-store");
  for (std::string_view part : {"<h1>Corvidpaintdesk</h1>", "name=\"password\"",
                                "placeholder=\"访问密码\"", ">进入</button>", "method=\"post\""}) {
    EXPECT_NE(form.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(form.body.find("密码错误"), std::string::npos);
  EXPECT_EQ(form.body.find("服务已重启"), std::string::npos);
  // A page sent back after a restart is told why; any other query changes nothing.
  const auto after_restart = ask(simple_request("GET", "/login?restarted"));
  EXPECT_EQ(after_restart.status, 200);
  EXPECT_NE(after_restart.body.find("服务已重启，请重新输入访问密码"), std::string::npos);
  EXPECT_EQ(ask(simple_request("GET", "/login?restarted=<b>")).body, form.body);

  // Wrong: the password cut short, one more byte, the raw unencoded form (its "+" would read
  // as a space), no field at all.
  const std::string no_field =
      "POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\nx=on";
  for (const std::string& request :
       {login_request(kPassword.substr(0, kPassword.size() - 1)), login_request(kPassword + "x"),
        simple_request("POST", "/login") /* no body */, no_field}) {
    const auto wrong = ask(request);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.count("set-cookie"), 0u);
    EXPECT_NE(wrong.body.find("密码错误"), std::string::npos);
    EXPECT_NE(wrong.body.find("placeholder=\"访问密码\""), std::string::npos);
    expect_cors(wrong);
  }

  // A login posted from another site is refused before it counts as an attempt.
  std::string foreign = login_request(kPassword);
  foreign.insert(foreign.find("\r\n") + 2, "Origin: http://evil.example\r\n");
  const auto refused = ask(foreign);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.count("set-cookie"), 0u);

  const auto right = ask(login_request(kPassword));
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("location"), "/");
  EXPECT_EQ(right.count("set-cookie"), 1u);
  const std::regex attributes("corvid_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_TRUE(std::regex_match(right.header("set-cookie"), attributes))
      << right.header("set-cookie");
  // A browser sends its own origin with the form.
  std::string own = login_request(kPassword);
  own.insert(own.find("\r\n") + 2, "Origin: http://127.0.0.1\r\n");
  EXPECT_EQ(ask(own).status, 303);
  // Every login opens a session of its own, and each one is valid.
  const std::string first = right.header("set-cookie").substr(0, 79);
  const std::string second = log_in();
  EXPECT_NE(first, second);
  for (const auto& cookie : {first, second}) {
    EXPECT_EQ(ask(simple_request("GET", "/", "Cookie: " + cookie + "\r\n")).status, 200);
  }
  expect_password_never_shown();
}

TEST_F(AccessTest, FailuresAreLimitedPerWindowAndSuccessesNeverAre) {
  constexpr auto kWindow = std::chrono::milliseconds(3000);
  start_guarded({{"CORVID_LOGIN_WINDOW_MS", std::to_string(kWindow.count())}});
  // Right passwords do not count: many of them in a row, and four failures after them, still
  // leave room for the fifth failure.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(ask(login_request(kPassword)).status, 303);
  const std::string session = "Cookie: " + log_in() + "\r\n";
  const auto first_failure = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ask(login_request("guess" + std::to_string(i))).status, 401) << i;

  for (const auto& password : {std::string("guess5"), kPassword}) {
    const auto limited = ask(login_request(password));
    EXPECT_EQ(limited.status, 429);
    EXPECT_NE(limited.body.find("尝试次数过多，请 3 秒后再试"), std::string::npos);
    EXPECT_EQ(limited.body.find("密码错误"), std::string::npos);
    EXPECT_EQ(limited.count("set-cookie"), 0u);
    EXPECT_EQ(limited.header("retry-after"), "3");
    expect_cors(limited);
  }
  // A session opened before stays valid while its address is limited.
  EXPECT_EQ(ask(simple_request("GET", "/", session)).status, 200);
  std::this_thread::sleep_until(first_failure + kWindow + std::chrono::milliseconds(200));
  EXPECT_EQ(ask(login_request("guess6")).status, 401) << "a new window";
  EXPECT_EQ(ask(login_request(kPassword)).status, 303);
  expect_password_never_shown();
}

// Guesses from many source addresses add up: each address fails once, and after 60 failures
// in all every login is refused, the right password from a fresh address included, until ten
// windows from the first failure have passed.
TEST_F(AccessTest, ManySourceAddressesShareOneLimit) {
  constexpr auto kWindow = std::chrono::milliseconds(400);
  start_guarded({{"CORVID_LOGIN_WINDOW_MS", std::to_string(kWindow.count())}});
  const auto from = [&](int n, std::string_view password) {
    const std::string source =
        "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
    auto response =
        http_exchange(port_, login_request(password), false, std::chrono::seconds(10), source);
    if (!response)
      throw std::runtime_error("no answer from " + source);
    return *response;
  };
  const auto first_failure = std::chrono::steady_clock::now();
  for (int n = 0; n < 60; ++n)
    ASSERT_EQ(from(n, "guess" + std::to_string(n)).status, 401) << n;
  for (const int n : {60, 61, 500}) {
    for (const auto& password : {std::string("guess"), kPassword}) {
      const auto paused = from(n, password);
      EXPECT_EQ(paused.status, 429) << n;
      EXPECT_NE(paused.body.find("尝试次数过多，请稍后再试"), std::string::npos);
      EXPECT_EQ(paused.count("set-cookie"), 0u);
      expect_cors(paused);
    }
  }
  EXPECT_EQ(ask(login_request(kPassword)).status, 429) << "127.0.0.1 waits too";
  std::this_thread::sleep_until(first_failure + 10 * kWindow + std::chrono::milliseconds(200));
  EXPECT_EQ(from(62, kPassword).status, 303);
  EXPECT_EQ(from(63, "wrong").status, 401);
}

std::string logout_request(std::string_view extra) {
  return "POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

// Logging out ends that session alone: its cookie is cleared, its open pages are closed, and
// another browser's session and pages stay. Only a POST from the page's own origin does it.
TEST_F(AccessTest, LogOutEndsTheSessionAndClosesItsPages) {
  start_guarded();
  const std::string mine = log_in();
  const std::string other = log_in();
  auto my_page = WsClient::connect(port_, {.headers = {{"Cookie", mine}}});
  auto my_second_page = WsClient::connect(port_, {.headers = {{"Cookie", mine}}});
  auto other_page = WsClient::connect(port_, {.headers = {{"Cookie", other}}});
  for (auto* page : {&my_page, &my_second_page, &other_page})
    page->read_greeting();

  const std::string cookie = "Cookie: " + mine + "\r\n";
  struct Refused {
    std::string request;
    int status;
  };
  const Refused refused[] = {
      {simple_request("GET", "/logout", cookie), 405},
      {simple_request("HEAD", "/logout", cookie), 405},
      {logout_request(cookie + "Origin: http://evil.example\r\n"), 403},
      {logout_request(cookie + "Origin: null\r\nSec-Fetch-Site: cross-site\r\n"), 403},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.request);
    const auto response = ask(r.request, r.request.starts_with("HEAD"));
    EXPECT_EQ(response.status, r.status);
    EXPECT_EQ(response.count("set-cookie"), 0u);
    if (r.status == 405) {
      EXPECT_EQ(response.header("allow"), "POST");
    }
  }
  EXPECT_EQ(ask(simple_request("GET", "/", cookie)).status, 200) << "still logged in";

  // The page's own form post: no referrer, so Origin is null and the browser says same-origin.
  const auto out = ask(logout_request(cookie + "Origin: null\r\nSec-Fetch-Site: same-origin\r\n"));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/login");
  EXPECT_EQ(out.header("set-cookie"),
            "corvid_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
  expect_cors(out);
  EXPECT_TRUE(my_page.wait_closed(5s));
  EXPECT_TRUE(my_second_page.wait_closed(5s));
  EXPECT_EQ(ask(simple_request("GET", "/", cookie)).status, 303);
  EXPECT_EQ(ask(ws_upgrade(cookie)).status, 401);

  // The other session is untouched; its page still hears every change.
  EXPECT_EQ(ask(simple_request("GET", "/", "Cookie: " + other + "\r\n")).status, 200);
  other_page.send_json({{"type", "get_prompts"}});
  EXPECT_EQ(other_page.read_until("prompt_list").at("type"), "prompt_list");
  EXPECT_FALSE(other_page.closed());
  // Logging out again, or without a session, still sends the browser to the form.
  EXPECT_EQ(ask(logout_request(cookie)).status, 303);
  EXPECT_EQ(ask(logout_request("")).status, 303);
}

// The session table keeps the newest 1,024 sessions; one pushed out of it loses its page too.
TEST_F(AccessTest, ASessionPushedOutOfTheTableLosesItsPage) {
  start_guarded();
  const std::string oldest = log_in();
  auto page = WsClient::connect(port_, {.headers = {{"Cookie", oldest}}});
  page.read_greeting();
  for (int i = 1; i < 1024; ++i)
    log_in();
  page.send_json({{"type", "get_prompts"}});
  EXPECT_EQ(page.read_until("prompt_list").at("type"), "prompt_list") << "1,024 sessions fit";
  const std::string newest = log_in();
  EXPECT_TRUE(page.wait_closed(5s));
  EXPECT_EQ(ask(simple_request("GET", "/", "Cookie: " + oldest + "\r\n")).status, 303);
  EXPECT_EQ(ask(simple_request("GET", "/", "Cookie: " + newest + "\r\n")).status, 200);
}

TEST_F(AccessTest, WebSocketIsRefusedBeforeUpgradingWithoutASession) {
  start_guarded();
  const std::string unknown_session = "Cookie: corvid_session=" + std::string(64, 'a') + "\r\n";
  for (const std::string& extra : std::vector<std::string>{"", unknown_session}) {
    const auto refused = ask(ws_upgrade(extra));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.count("upgrade"), 0u);
    EXPECT_EQ(refused.count("sec-websocket-accept"), 0u);
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_THROW(WsClient::connect(port_), std::runtime_error);

  const std::string cookie = log_in();
  auto page = WsClient::connect(port_, {.headers = {{"Cookie", cookie}}});
  const auto greeting = page.read_greeting();
  EXPECT_EQ(boost::json::serialize(greeting.config).find(kPassword), std::string::npos);
  // The page learns that its session ends with a restart, so it can send its user to /login.
  EXPECT_EQ(greeting.config.at("login_required"), true);

  // A restart forgets every session.
  server_.reset();
  server_.emplace(start_server(dir_.path(), {"-c", "0"}));
  port_ = server_->port;
  EXPECT_EQ(ask(ws_upgrade("Cookie: " + cookie + "\r\n")).status, 401);
  EXPECT_EQ(ask(simple_request("GET", "/", "Cookie: " + cookie + "\r\n")).status, 303);
}

TEST_F(AccessTest, ConfigRewriteKeepsThePasswordLineAndThePageCannotChangeIt) {
  start_guarded();
  auto page = WsClient::connect(port_, {.headers = {{"Cookie", log_in()}}});
  page.read_greeting();
  // An access_password field is not part of update_config: it is ignored.
  page.send_json({{"type", "update_config"},
                  {"api_key", "sk-new-key"},
                  {"access_password", "taken-over"},
                  {"max_concurrent", 5}});
  const auto config = page.read_until("config");
  EXPECT_EQ(config.count("access_password"), 0u);
  EXPECT_EQ(config.at("login_required"), true);
  EXPECT_EQ(read_file(config_file()),
            "API_KEY=sk-new-key\nAPI_URL=http://127.0.0.1:8080" + std::string(kEndpoint) +
                "\nPORT=0\nMAX_CONCURRENT=5\nACCESS_PASSWORD=" + kPassword + "\n");
  EXPECT_EQ(ask(login_request("taken-over")).status, 401);
  EXPECT_EQ(ask(login_request(kPassword)).status, 303);
}

// An editor's encoding does not turn the password off: a byte-order mark and a GBK comment
// leave the other lines in force, and a password line that cannot be read stops the start.
TEST_F(AccessTest, ThePasswordSurvivesTheEditorsEncoding) {
  const std::string gbk_comment = "# \xCE\xD2\xB5\xC4\xC3\xDC\xC2\xEB\n";  // "# 我的密码" in GBK
  const std::string password_line = "ACCESS_PASSWORD=" + kPassword + "\n";
  for (const std::string& text : {"\xEF\xBB\xBF" + password_line + "API_KEY=sk-file-key\n",
                                  gbk_comment + "API_KEY=sk-file-key\n" + password_line}) {
    SCOPED_TRACE(text);
    write_file(config_file(), text);
    server_.emplace(start_server(dir_.path(), {"-c", "0"}));
    port_ = server_->port;
    EXPECT_EQ(ask(simple_request("GET", "/")).status, 303);
    EXPECT_EQ(ask(simple_request("GET", "/api/task_image/x")).status, 401);
    auto page = WsClient::connect(port_, {.headers = {{"Cookie", log_in()}}});
    EXPECT_EQ(page.read_greeting().config.at("api_key"), "****-key") << "the file's key";
    const std::string out = server_->process.output(Stream::out);
    EXPECT_TRUE(out.ends_with(":" + std::to_string(port_) + "\n  访问密码: 已启用\n\n")) << out;
    EXPECT_EQ(server_->process.output(Stream::err), "");
    server_.reset();
  }

  std::filesystem::remove(dir_ / "corvid.db");
  std::filesystem::remove(dir_ / "corvid.db.lock");
  write_file(config_file(), "API_KEY=sk-file-key\nACCESS_PASSWORD=\xC3\xDC\xC2\xEB\n");
  auto refused = ChildProcess::start({.working_dir = dir_.path(), .args = {"-port", "0"}});
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.output(Stream::err), "配置.env 中的 ACCESS_PASSWORD 无法读取\n");
  EXPECT_EQ(refused.output(Stream::out), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "corvid.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "corvid.db.lock"));
}

// A short password is named on the console, and the server still starts with it.
TEST_F(AccessTest, AShortPasswordIsWarnedAboutAtStart) {
  struct Case {
    std::string password;
    bool warned;
  };
  const Case cases[] = {
      {"1234", true}, {"密码密码密码密码密码密", true}, {"密码密码密码密码密码密码", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    start_with("ACCESS_PASSWORD=" + c.password + "\n");
    EXPECT_EQ(server_->process.output(Stream::err),
              c.warned ? "访问密码过短：请使用至少 12 个字符\n" : "");
    EXPECT_EQ(ask(simple_request("GET", "/")).status, 303);
    EXPECT_EQ(ask(login_request(c.password)).status, 303);
    server_.reset();
  }
}

// Without a password (no line, or an empty value) nothing of the gate shows: no login route,
// no cookie needed, and the rewritten file has no line for it.
TEST_F(AccessTest, UnsetPasswordLeavesEverythingAsItWas) {
  for (const std::string line : {"", "ACCESS_PASSWORD=\n", "ACCESS_PASSWORD=   \n"}) {
    SCOPED_TRACE(line);
    start_with(line);
    EXPECT_EQ(ask(simple_request("GET", "/")).status, 200);
    for (const std::string method : {"GET", "POST"}) {
      for (const std::string target : {"/login", "/logout"}) {
        const auto answer = ask(simple_request(method, target));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "");
      }
    }
    EXPECT_EQ(ask(login_request("anything")).status, 404);
    EXPECT_EQ(ask(simple_request("GET", "/api/task_image/missing")).status, 404);
    auto page = WsClient::connect(port_);
    EXPECT_EQ(page.read_greeting().config.count("login_required"), 0u);
    page.send_json({{"type", "update_config"}, {"api_key", "sk-new-key"}});
    EXPECT_EQ(page.read_until("config").count("login_required"), 0u);
    EXPECT_EQ(read_file(config_file()), "API_KEY=sk-new-key\nAPI_URL=http://127.0.0.1:8080" +
                                            std::string(kEndpoint) +
                                            "\nPORT=0\nMAX_CONCURRENT=0\n");
    server_.reset();
  }
}

}  // namespace
}  // namespace corvid::test
