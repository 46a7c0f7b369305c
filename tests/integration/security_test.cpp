// Security checks against the real executable: the service key never reaches a page, the
// configuration file stays private, cross-origin pages cannot connect, a key cannot smuggle
// headers or settings, and image ids cannot reach outside their row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "integration/server_probe.hpp"
#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each test gets its own temporary directory and starts a server there, pointed at one fake
// service shared by the suite. Files and tasks a test needs in place are written before start(),
// and port() is valid only after it. Pages then connect over WebSocket, or raw HTTP requests are
// sent. The outcome is judged from outside: by the frames pages received, the requests the fake
// service recorded, the configuration file and a dump of the store. A page records a frame only
// when the test reads it, so a test must read far enough before it scans.
constexpr std::string_view kConfigFile = "配置.env";

// A page that keeps every frame it received, for scanning.
class RecordingPage {
 public:
  explicit RecordingPage(std::uint16_t port) : client_(port) {
    // The greeting is three messages, and reading them here fixes their places: frame 0 is the
    // task list with its total, frame 1 the config. A missing message makes the constructor throw.
    for (int i = 0; i < 3; ++i)
      next(10s);
  }
  json::object next(std::chrono::milliseconds timeout) {
    auto message = client_.read(timeout);
    if (!message)
      throw std::runtime_error("no message in time");
    // Kept before parsing, so a frame that is not a JSON object is still there to scan although
    // the next line throws.
    frames_.push_back(message->data);
    return json::parse(message->data).as_object();
  }
  // Reads until `done` holds for a message; throws when the timeout passes first.
  template <class Done>
  json::object until(Done done, std::chrono::milliseconds timeout = 15s) {
    // One deadline covers the whole wait. Each read gets only what is left, so a stream of other
    // messages cannot extend it. Messages passed over are used up for later waits but stay in
    // frames_.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw std::runtime_error("the awaited message did not come");
      auto message = next(left);
      if (done(message))
        return message;
    }
  }
  json::object until_type(std::string_view type) {
    return until([&](const json::object& m) { return m.at("type").as_string() == type; });
  }
  // The final task_updated of task `id`.
  json::object until_final(const std::string& id) {
    return until([&](const json::object& m) {
      // Other message types are dismissed before "task" is looked up, because at() throws on a
      // missing member.
      if (m.at("type").as_string() != "task_updated")
        return false;
      const auto& task = m.at("task").as_object();
      const auto& status = task.at("status").as_string();
      return task.at("id").as_string() == id &&
             (status == "completed" || status == "failed" || status == "cancelled");
    });
  }
  // Returns the id from the first task_added that is read, without comparing prompts. An unread
  // task_added from elsewhere would be taken for this one.
  std::string add_task(const std::string& prompt) {
    client_.send_json(
        {{"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "1k"}});
    auto added = until_type("task_added");
    return std::string(added.at("task").at("id").as_string());
  }
  // For sending. A message read directly through the client would bypass frames_ and escape the
  // scan.
  WsClient& client() { return client_; }
  const std::vector<std::string>& frames() const { return frames_; }
  const std::string& greeting_config() const { return frames_.at(1); }

 private:
  WsClient client_;
  std::vector<std::string> frames_;
};

class SecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeService>(FakeService::start()); }
  static void TearDownTestSuite() { fake_.reset(); }
  // The service outlives the single test, and the tests assert exact request counts, so what
  // earlier tests sent has to be cleared first.
  void SetUp() override { fake_->reset(); }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-url", fake_->base_url(), "-c", "2"};
    // The extra arguments follow the defaults. The two defaults show up again as API_URL and
    // MAX_CONCURRENT=2 in the configuration file compared below.
    args.insert(args.end(), extra.begin(), extra.end());
    server_.emplace(start_server(dir_.path(), std::move(args)));
  }
  std::uint16_t port() const { return server_->port; }
  std::filesystem::path config_file() const { return dir_ / kConfigFile; }

  // Declared before server_, so it is destroyed after it: the server goes before the directory it
  // runs in.
  TempDir dir_;
  std::optional<RunningServer> server_;
  static std::unique_ptr<FakeService> fake_;
};

std::unique_ptr<FakeService> SecurityTest::fake_;

// Counts frames, not occurrences: a frame holding the text twice adds one.
std::size_t frames_containing(const RecordingPage& page, std::string_view secret) {
  std::size_t count = 0;
  for (const auto& frame : page.frames())
    count += frame.find(secret) != std::string::npos;
  return count;
}

TEST_F(SecurityTest, NoPageEverReceivesTheKey) {
  // The two keys differ in their last four characters, so the mask alone tells which key is in
  // force: ****abcd before the change, ****wxyz after it.
  const std::string first_key = "sk-first-0123456789-abcd";
  const std::string second_key = "sk-second-9876543210-wxyz";
  start({"-key", first_key});
  RecordingPage asking(port());
  RecordingPage watching(port());
  EXPECT_EQ(json::parse(watching.greeting_config()).at("api_key").as_string(), "****abcd");

  // A run, a settings change and a second run, with everything a page can see of them.
  const std::string before = asking.add_task("before the change");
  EXPECT_EQ(asking.until_final(before).at("task").at("status").as_string(), "completed");
  asking.client().send_json({{"type", "update_config"}, {"api_key", second_key}});
  EXPECT_EQ(watching.until_type("config").at("api_key").as_string(), "****wxyz");
  // The marker in the prompt makes the fake service answer 401, so the scan also covers the error
  // text of a failed run.
  const std::string after = asking.add_task("after the change [[fake:status=401]]");
  EXPECT_EQ(asking.until_final(after).at("task").at("error").as_string(),
            "API 错误: 401 Unauthorized");
  asking.client().send_json({{"type", "get_task_list"}});
  asking.client().send_json({{"type", "get_prompts"}});
  // An update without a key changes nothing here, but it brings a config message. Reading up to
  // that message also records the frames that came before it, which would otherwise go unscanned.
  asking.client().send_json({{"type", "update_config"}});
  asking.until_type("config");
  watching.until_type("config");
  RecordingPage late(port());
  EXPECT_EQ(json::parse(late.greeting_config()).at("api_key").as_string(), "****wxyz");

  // The mask shows the last four characters; nothing before them may reach a page.
  for (const auto& key : {first_key, second_key}) {
    // For the first key this is "sk-first-0123456789-". The four characters the mask shows are cut
    // off, since they do appear in the config frames.
    const std::string secret = key.substr(0, key.size() - 4);
    for (const RecordingPage* page : {&asking, &watching, &late})
      EXPECT_EQ(frames_containing(*page, secret), 0u) << key;
  }
  // The service itself did get the keys, each for the run it belonged to.
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), first_key);
  EXPECT_EQ(requests[1].header("x-goog-api-key"), second_key);
}

TEST_F(SecurityTest, ConfigurationFileIsPrivateAfterAnUpdate) {
  // Whatever the file was before, and whatever the creation mask says.
  write_file(config_file(), "API_KEY=old-key-on-disk\n# a comment\n");
  ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
  // The server inherits the empty mask, so no permission bit is removed on its behalf and 0600 has
  // to come from the server itself. The test's own mask is put back right after the start.
  const mode_t previous = ::umask(0);
  start({"-key", "sk-private-key-1234"});
  ::umask(previous);
  RecordingPage page(port());
  // Round 0 updates the file left at 0644 above. The removal at the end of the loop body makes
  // round 1 start without a file.
  for (int round = 0; round < 2; ++round) {
    page.client().send_json({{"type", "update_config"}, {"api_key", "sk-updated-key-5678"}});
    page.until_type("config");
    struct stat info {};
    ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(read_file(config_file()).value_or("").starts_with("API_KEY=sk-updated-key-5678\n"));
    // No temporary copy of the key is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Strings compare by unsigned bytes, so the non-ASCII
    // configuration name sorts after both corvid.db names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"corvid.db", "corvid.db.lock", std::string(kConfigFile)}));
    // A first update on a directory without the file creates it private too.
    std::filesystem::remove(config_file());
  }
}

TEST_F(SecurityTest, CrossOriginUpgradesAreRefused) {
  start();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  // The host is only the text of the Host header; the connection goes to the server's port
  // regardless. An origin of nullopt sends no Origin line, unlike the literal "null".
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {own, std::nullopt, true},  // not a browser page: nothing to check against
      {own, "http://" + own, true},
      {"localhost:" + std::to_string(port()), "http://localhost:" + std::to_string(port()), true},
      {own, "http://evil.example", false},
      {own, "http://" + own + ".evil.example", false},
      {own, "http://127.0.0.1:1", false},  // same host, another port
      {own, "null", false},                // sandboxed frames and file:// pages
      {own, "http://evil.example@" + own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no Origin)") + " to " + c.host);
    std::string extra =
        "Connection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    if (c.origin)
      extra += "Origin: " + *c.origin + "\r\n";
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + c.host + "\r\n" + extra + "\r\n";
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(request));
    const std::string answer = connection.receive(5s);
    if (c.accepted) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer.substr(0, 60);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer.substr(0, 60);
      // A refused page is not greeted: no task list follows the refusal.
      EXPECT_EQ(answer.find("task_list"), std::string::npos);
    }
  }
}

TEST_F(SecurityTest, KeysWithLineBreaksAreNeverSentAsHeaders) {
  start({"-key", "sk-good-key-0000"});
  RecordingPage page(port());
  // The key with a zero byte needs an explicit length, because construction from a plain literal
  // stops at the first zero. Its 23 bytes are the 22 written characters and the literal's closing
  // zero.
  const std::string keys[] = {
      "sk-bad\r\nX-Injected: yes",
      "sk-bad\nX-Injected: yes",
      "sk-bad\rX-Injected: yes",
      std::string("sk-bad\0X-Injected: yes", 23),
      "sk-bad\nPORT=1",
      "sk-bad\n",  // a key pasted with its line end
  };
  for (const auto& key : keys) {
    // Serializing escapes the control characters, so the trace shows which key failed.
    SCOPED_TRACE(json::serialize(json::value(key)));
    page.client().send_json({{"type", "update_config"}, {"api_key", key}});
    page.until_type("config");
    const std::string id = page.add_task("a run with a bad key");
    const auto task = page.until_final(id).at("task").as_object();
    EXPECT_EQ(task.at("status").as_string(), "failed");
    EXPECT_TRUE(std::string(task.at("error").as_string()).starts_with("请求失败: "))
        << task.at("error");
    EXPECT_TRUE(fake_->requests().empty());

    // The configuration file keeps one line per setting: the key's line break cannot add a
    // setting (or anything else) that the next start would read.
    const std::string key_line = "API_KEY=" + key.substr(0, key.find('\n')) + "\n";
    // The whole file is compared, so any added line fails. For "sk-bad\nPORT=1" the key line is
    // "API_KEY=sk-bad" and PORT stays 0. A key without "\n" is expected whole, because find gives
    // npos and substr then takes everything.
    EXPECT_EQ(read_file(config_file()).value_or(""),
              key_line + "API_URL=" + fake_->endpoint_url() + "\nPORT=0\nMAX_CONCURRENT=2\n");
  }
  page.client().send_json({{"type", "update_config"}, {"api_key", "sk-good-key-1111"}});
  page.until_type("config");
  const std::string id = page.add_task("a run with a good key");
  EXPECT_EQ(page.until_final(id).at("task").at("status").as_string(), "completed");
  const auto requests = fake_->requests();
  // One request since the test began: the six runs with bad keys added none, and the server still
  // works after them.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "sk-good-key-1111");
  EXPECT_FALSE(requests[0].header("x-injected").has_value());
}

TEST_F(SecurityTest, TaskImageIdsThatAreNotIdsChangeNothing) {
  const std::string id = seed_id(1);
  seed_tasks(dir_.path(), {{.id = id,
                            .status = "completed",
                            .image = "data:image/webp;base64,UklGRg==",
                            .created_at = 10},
                           {.id = seed_id(2), .status = "failed", .created_at = 11}});
  start();
  // Taken after the start, so anything written while starting is in both dumps and only the
  // requests can make them differ.
  const auto dump = store_dump(dir_ / "corvid.db");
  // Shows that the dump really contains the tasks; two empty dumps would also compare equal.
  ASSERT_NE(dump.find(id), std::string::npos);

  struct Case {
    std::string target;
    int status;
  };
  // A segment that decodes to valid UTF-8 but names no task gives 404; bytes that are not UTF-8
  // give 400. The row with the real id and "%00" would give 200 if the id were cut at the zero
  // byte, and the quoted OR rows might if the id became part of the SQL text.
  const Case cases[] = {
      {"/api/task_image/" + id, 200},  // the route itself works
      {"/api/task_image/..%2Fcorvid.db", 404},
      {"/api/task_image/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 404},
      {"/api/task_image/..", 404},
      {"/api/task_image/../corvid.db", 404},
      {"/api/task_image/" + id + "%27%20OR%20%271%27%3D%271", 404},
      {"/api/task_image/%27%20OR%20%271%27%3D%271", 404},
      {"/api/task_image/%22%20OR%20%221%22%3D%221", 404},
      {"/api/task_image/x%27%3B%20DELETE%20FROM%20tasks%3B%20--", 404},
      {"/api/task_image/x%22%3B%20DROP%20TABLE%20tasks%3B%20--", 404},
      {"/api/task_image/%25", 404},
      {"/api/task_image/%00", 404},
      {"/api/task_image/" + id + "%00", 404},
      {"/api/task_image/%FF%FE", 400},
      {"/api/task_image/%C0%AF", 400},     // an overlong "/"
      {"/api/task_image/%ED%A0%80", 400},  // a surrogate half
      {"/api/task_image/%E2%82", 400},     // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = http_exchange(port(), simple_request("GET", c.target));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(response->body.starts_with("Invalid URL: ")) << response->body;
    }
    // The prefix is 16 characters long, so the search begins at the id. Only "../corvid.db" has a
    // further plain slash there and is exempt from the body check; "%2F" is not a slash in the
    // target, so those rows are checked.
    if (c.status == 404 && c.target.starts_with("/api/task_image/") &&
        c.target.find('/', 16) == std::string::npos) {
      EXPECT_EQ(response->body, "not found");
    }
  }
  EXPECT_EQ(store_dump(dir_ / "corvid.db"), dump);
  // The server still serves its tasks as before.
  RecordingPage page(port());
  // Both seeded tasks are still counted in the task list, the first greeting frame.
  EXPECT_EQ(json::parse(page.frames().at(0)).at("total").as_int64(), 2);
}

}  // namespace
}  // namespace corvid::test
