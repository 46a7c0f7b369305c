// A service that closes a kept-alive connection after it took the request: the task fails
// and the request is not sent again (a resend could start, and bill, a second generation).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object run_to_end(WsClient& page, const std::string& prompt) {
  page.send_json(
      {{"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "1k"}});
  const std::string id(page.read_until("task_added").at("task").at("id").as_string());
  for (;;) {
    auto update = page.read_until("task_updated", 15s);
    const auto& task = update.at("task").as_object();
    if (task.at("id").as_string() == id && (task.at("status").as_string() == "completed" ||
                                            task.at("status").as_string() == "failed")) {
      return task;
    }
  }
}

TEST(HostileService, AConnectionClosedAfterTheRequestIsNotResent) {
  TempDir dir;
  const auto fake = FakeService::start();
  auto server = start_server(dir.path(), {"-url", fake.base_url(), "-c", "1"});
  WsClient page(server.port);
  page.read_greeting();

  EXPECT_EQ(run_to_end(page, "first").at("status").as_string(), "completed");
  for (const std::string drop : {"before_status", "mid_body"}) {
    SCOPED_TRACE(drop);
    fake.reset();
    const auto task = run_to_end(page, "dropped [[fake:drop=" + drop + "]]");
    EXPECT_EQ(task.at("status").as_string(), "failed");
    const std::string error(task.at("error").as_string());
    EXPECT_TRUE(error.starts_with(drop == "mid_body" ? "解析响应失败: " : "请求失败: ")) << error;
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  // The next task gets a working connection.
  fake.reset();
  EXPECT_EQ(run_to_end(page, "after").at("status").as_string(), "completed");
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace corvid::test
