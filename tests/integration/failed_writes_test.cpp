// Database writes that fail in a running server, made to fail for real: a trigger added to
// the server's own corvid.db through a second connection raises on the chosen statement
// (SQLite picks up the changed schema at the server's next statement). Also a run that throws
// for real: the server's address space is capped while it decodes a large answer.
#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"
#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

// Runs statements on the store through a connection of its own (read-write).
void execute(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(connection, 10000);
  char* error = nullptr;
  const int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(connection);
  ASSERT_EQ(result, SQLITE_OK) << message;
}

std::string refusing_trigger(std::string_view when, std::string_view table,
                             std::string_view reason) {
  return "CREATE TRIGGER refuse BEFORE " + std::string(when) + " ON " + std::string(table) +
         " BEGIN SELECT RAISE(ABORT, '" + std::string(reason) + "'); END";
}

class FailedWritesTest : public ServerTest {
 protected:
  // The next standard-error line that starts with `prefix`; "" when none comes in time.
  std::string error_line(std::string_view prefix) {
    while (auto line = server_->process.next_line(Stream::err, 10s)) {
      if (line->starts_with(prefix))
        return *line;
    }
    return {};
  }
  json::object add_task(WsClient& page, std::string prompt) {
    page.send_json({{"type", "add_task"},
                    {"mode", "txt2img"},
                    {"prompt", std::move(prompt)},
                    {"resolution", "1k"}});
    return page.read_until("task_added").at("task").as_object();
  }
};

TEST_F(FailedWritesTest, ATaskWhoseRowCannotBeSavedIsAnnouncedFailedNeverRunAndNotKept) {
  auto fake = FakeService::start();
  start({"-c", "1", "-key", "k", "-url", fake.endpoint_url()});
  auto page = WsClient::connect(port_);
  page.read_greeting();
  execute(db(), refusing_trigger("INSERT", "tasks", "disk is full"));

  const auto refused = add_task(page, "lost");
  EXPECT_EQ(refused.at("status").as_string(), "failed");
  EXPECT_EQ(refused.at("error").as_string(), "任务保存失败: disk is full");
  const std::string refused_id(refused.at("id").as_string());
  EXPECT_EQ(error_line("数据库写入失败"),
            "数据库写入失败: 保存任务 " + refused_id + ": disk is full");

  // The next task is saved and runs; the refused one never reached the service.
  execute(db(), "DROP TRIGGER refuse");
  const std::string kept_id(add_task(page, "kept").at("id").as_string());
  for (;;) {
    const auto update = page.read_until("task_updated").at("task").as_object();
    ASSERT_NE(update.at("id").as_string(), refused_id);
    if (update.at("status").as_string() == "completed")
      break;
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("kept"), std::string::npos);

  // Neither the registry nor the store holds it.
  auto fresh = WsClient::connect(port_);
  const auto list = fresh.read_greeting().task_list;
  EXPECT_EQ(list.at("total").as_int64(), 1);
  EXPECT_EQ(list.at("tasks").as_array()[0].at("id").as_string(), kept_id);
  EXPECT_EQ(query_column(db(), "SELECT id FROM tasks"), std::vector<std::string>{kept_id});
}

TEST_F(FailedWritesTest, APromptWhoseRowCannotBeSavedIsNotAnnounced) {
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  execute(db(), refusing_trigger("INSERT", "saved_prompts", "no room"));

  page.send_json({{"type", "save_prompt"}, {"prompt", "a fox"}});
  page.send_json({{"type", "get_prompts"}});
  const auto answer = page.read_json();
  EXPECT_EQ(answer.at("type").as_string(), "prompt_list");
  EXPECT_TRUE(answer.at("prompts").as_array().empty());
  EXPECT_TRUE(error_line("数据库写入失败").starts_with("数据库写入失败: 收藏提示词 "));
  EXPECT_TRUE(query_column(db(), "SELECT id FROM saved_prompts").empty());
}

// Other failed writes change what pages see as designed, and each is reported.
TEST_F(FailedWritesTest, EveryOtherFailedWriteIsReportedOnStandardError) {
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  struct Case {
    std::string name;
    std::string trigger;
    std::function<std::string(WsClient&)> act;  // returns the id the failed write names
    std::string what;
  };
  const std::vector<Case> cases = {
      {"cancel", refusing_trigger("UPDATE", "tasks", "no updates"),
       [&](WsClient& p) {
         const std::string id(add_task(p, "to cancel").at("id").as_string());
         p.send_json({{"type", "cancel_task"}, {"task_id", id}});
         EXPECT_EQ(p.read_until("task_updated").at("task").at("status").as_string(), "cancelled");
         return id;
       },
       "更新任务 "},
      {"delete", refusing_trigger("DELETE", "tasks", "no deletes"),
       [&](WsClient& p) {
         const std::string id(add_task(p, "to delete").at("id").as_string());
         p.send_json({{"type", "delete_task"}, {"task_id", id}});
         EXPECT_EQ(p.read_until("task_deleted").at("task_id").as_string(), id);
         return id;
       },
       "删除任务 "},
      {"delete prompt", refusing_trigger("DELETE", "saved_prompts", "no prompt deletes"),
       [&](WsClient& p) {
         p.send_json({{"type", "save_prompt"}, {"prompt", "kept"}});
         const std::string id(p.read_until("prompt_saved").at("prompt").at("id").as_string());
         p.send_json({{"type", "delete_prompt"}, {"prompt_id", id}});
         EXPECT_EQ(p.read_until("prompt_deleted").at("prompt_id").as_string(), id);
         return id;
       },
       "删除提示词 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute(db(), c.trigger);
    const std::string id = c.act(page);
    const std::string reason = c.trigger.substr(c.trigger.find("ABORT, '") + 8);
    EXPECT_EQ(error_line("数据库写入失败"),
              "数据库写入失败: " + c.what + id + ": " + reason.substr(0, reason.find('\'')));
    execute(db(), "DROP TRIGGER refuse");
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void limit_address_space(pid_t pid, rlim_t bytes) {
  const rlimit limit{bytes, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// A small JPEG whose frame header claims 11000x11000: within the decoder's 512 MiB bound, so
// it allocates the 363 MB of pixels at once, which do not fit below a cap of 200 MB above
// what the idle server has mapped; the allocation throws inside the run.
std::string huge_jpeg_base64() {
  std::vector<std::uint8_t> jpeg = make_jpeg(16, 16);
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2) {
      for (std::size_t field : {at + 5, at + 7}) {  // height, then width
        jpeg[field] = 11000 >> 8;
        jpeg[field + 1] = 11000 & 0xFF;
      }
      break;
    }
    at += 2 + length;
  }
  return base64_encode(jpeg);
}

// 配置.env that cannot be written (a directory in its place; a full disk or a permission error
// take the same road): the change is live for every page, standard error says why, and only
// the page that sent it hears, right after the config, that it was not saved.
TEST_F(FailedWritesTest, ASettingsChangeThatCannotBeSavedStillTakesEffectAndTellsItsSender) {
  std::filesystem::create_directory(dir_ / "配置.env");
  start();
  WsClient sender(port_);
  WsClient other(port_);
  sender.read_greeting();
  other.read_greeting();
  sender.send_json(
      {{"type", "update_config"}, {"api_key", "sk-unsaved-key"}, {"max_concurrent", 7}});
  const std::string description = std::strerror(EISDIR);
  const json::object config = sender.read_json();
  EXPECT_EQ(config.at("type"), "config");
  EXPECT_EQ(config.at("api_key"), "****-key");
  EXPECT_EQ(config.at("max_concurrent"), 7);
  EXPECT_EQ(sender.read_json(),
            (json::object{{"type", "config_not_saved"}, {"error", description}}));
  EXPECT_EQ(error_line("配置文件写入失败"), "配置文件写入失败: " + description);

  EXPECT_EQ(other.read_until("config").at("max_concurrent"), 7);
  // The other page's next message is the answer to its own request, not the sender's notice.
  other.send_json({{"type", "get_prompts"}});
  EXPECT_EQ(other.read_json().at("type"), "prompt_list");
  EXPECT_EQ(sender.read_json().at("type"), "prompt_list");  // a list goes to every page
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "配置.env"));
  // A new page sees the change too: it took effect.
  WsClient late(port_);
  EXPECT_EQ(late.read_greeting().config.at("max_concurrent"), 7);

  // Once the file can be written again, a change is saved and nobody hears otherwise.
  std::filesystem::remove(dir_ / "配置.env");
  sender.send_json({{"type", "update_config"}, {"max_concurrent", 2}});
  EXPECT_EQ(sender.read_json().at("type"), "config");
  sender.send_json({{"type", "get_prompts"}});
  EXPECT_EQ(sender.read_json().at("type"), "prompt_list");
  EXPECT_NE(read_file(dir_ / "配置.env").value_or("").find("API_KEY=sk-unsaved-key\n"),
            std::string::npos);
}

TEST_F(FailedWritesTest, ARunThatThrowsFailsItsTaskAndGivesItsSlotBack) {
  auto fake = FakeService::start();
  start({"-c", "1", "-key", "k", "-url", fake.endpoint_url()});
  auto page = WsClient::connect(port_);
  page.read_greeting();
  const pid_t pid = server_->process.pid();
  limit_address_space(pid, memory_figure(pid, "VmSize") + 200 * 1024 * 1024);

  fake.queue(image_answer_behaviour(huge_jpeg_base64()));
  const std::string id(add_task(page, "huge").at("id").as_string());
  json::object failed;
  for (;;) {
    failed = page.read_until("task_updated", 60s).at("task").as_object();
    if (failed.at("status").as_string() != "processing")
      break;
  }
  EXPECT_EQ(failed.at("id").as_string(), id);
  EXPECT_EQ(failed.at("status").as_string(), "failed");
  EXPECT_EQ(failed.at("error").as_string(), "内部错误: std::bad_alloc");
  EXPECT_EQ(page.read_json().at("type").as_string(), "stats");
  EXPECT_EQ(query_column(db(), "SELECT status FROM tasks"), std::vector<std::string>{"failed"});

  // With the limit of one run, the next task runs only if the slot came back.
  limit_address_space(pid, RLIM_INFINITY);
  const std::string next(add_task(page, "small").at("id").as_string());
  for (;;) {
    const auto update = page.read_until("task_updated", 30s).at("task").as_object();
    if (update.at("status").as_string() == "completed") {
      EXPECT_EQ(update.at("id").as_string(), next);
      break;
    }
  }
}
#endif

}  // namespace
}  // namespace corvid::test
