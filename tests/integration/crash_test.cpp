// SIGKILL in the middle of work: tasks being added, running and queued. Nothing announced
// is lost, the file stays sound, interrupted runs come back failed and queued tasks run.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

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

constexpr int kLimit = 4;
constexpr int kTasks = 80;

// status of every stored task, by id
std::map<std::string, std::string> stored_statuses(const std::filesystem::path& db) {
  std::map<std::string, std::string> statuses;
  for (const auto& row : store_column(db, "SELECT id || ' ' || status FROM tasks")) {
    const auto space = row.find(' ');
    statuses[row.substr(0, space)] = row.substr(space + 1);
  }
  return statuses;
}

std::string prompt_of(const FakeRequest& request) {
  const auto body = json::parse(request.body);
  return std::string(body.at("contents").at(0).at("parts").at(0).at("text").as_string());
}

TEST(Crash, KillWhileTasksAreAddedRunAndQueuedLosesNothingAnnounced) {
  TempDir dir;
  const auto fake = FakeService::start();
  const std::vector<std::string> args = {"-url", fake.base_url(), "-c", std::to_string(kLimit)};
  auto server = start_server(dir.path(), args);

  // One page adds every task without waiting; another watches. The kill comes while adds are
  // still arriving, the first runs are in flight and the rest wait in the queue.
  WsClient adder(server.port);
  WsClient watcher(server.port);
  adder.read_greeting();
  watcher.read_greeting();
  for (int i = 0; i < kTasks; ++i) {
    adder.send_json({{"type", "add_task"},
                     {"mode", "txt2img"},
                     {"prompt", "crash " + std::to_string(i) + " [[fake:delay_ms=20000]]"},
                     {"resolution", "2k"}});
  }
  std::set<std::string> announced;
  std::set<std::string> running;
  while (announced.size() < kTasks / 2 || running.size() < kLimit) {
    const auto message = watcher.read_json(10s);
    const auto& type = message.at("type").as_string();
    if (type == "task_added")
      announced.insert(std::string(message.at("task").at("id").as_string()));
    if (type == "task_updated" && message.at("task").at("status").as_string() == "processing")
      running.insert(std::string(message.at("task").at("id").as_string()));
  }
  server.process.kill();

  const auto db = dir / "corvid.db";
  EXPECT_EQ(integrity_check(db), "ok");
  auto before = stored_statuses(db);
  for (const auto& id : announced) {
    ASSERT_TRUE(before.contains(id)) << "announced but not stored: " << id;
  }
  std::set<std::string> processing, queued;
  for (const auto& [id, status] : before) {
    (status == "processing" ? processing : queued).insert(id);
    EXPECT_TRUE(status == "processing" || status == "queued") << status;
  }
  EXPECT_EQ(processing, running);

  // After the restart the leftovers answer at once.
  fake.reset();
  std::string immediate = "[";
  for (std::size_t i = 0; i < before.size(); ++i)
    immediate += i == 0 ? "{}" : ",{}";
  fake.queue(immediate + "]");
  auto restarted = start_server(dir.path(), {"-url", fake.base_url(), "-c", "20"});
  WsClient page(restarted.port);
  page.read_greeting();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::map<std::string, std::string> after;
  for (;;) {
    after = stored_statuses(db);
    const bool settled = std::all_of(after.begin(), after.end(), [](const auto& entry) {
      return entry.second == "completed" || entry.second == "failed";
    });
    if (settled || std::chrono::steady_clock::now() > deadline)
      break;
    (void)page.read(200ms);
  }
  ASSERT_EQ(after.size(), before.size());
  for (const auto& id : processing) {
    EXPECT_EQ(after[id], "failed") << id;
    EXPECT_EQ(
        store_column(db, "SELECT error || ' ' || progress FROM tasks WHERE id = '" + id + "'"),
        std::vector<std::string>{"服务重启，任务已中断 5"});
  }
  for (const auto& id : queued)
    EXPECT_EQ(after[id], "completed") << id;

  // Each queued task was run once after the restart; the interrupted ones never again.
  std::multiset<std::string> prompts;
  for (const auto& request : fake.requests())
    prompts.insert(prompt_of(request));
  EXPECT_EQ(prompts.size(), queued.size());
  for (const auto& prompt : prompts)
    EXPECT_EQ(prompts.count(prompt), 1u) << prompt;
  EXPECT_EQ(integrity_check(db), "ok");
}

}  // namespace
}  // namespace corvid::test
