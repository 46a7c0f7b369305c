#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/message_log.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {

// One page on the server's WebSocket that keeps every message it read, with its arrival time.
class GenerationPage {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = LoggedMessage;
  using Predicate = std::function<bool(const MessageLog&)>;

  explicit GenerationPage(std::uint16_t port);

  // Sends add_task and reads until its task_added; returns the new task's id.
  std::string add_task(const std::string& prompt, const std::string& mode = "txt2img",
                       std::optional<std::vector<std::string>> ref_images = std::nullopt,
                       const std::string& resolution = "2k");
  void send(const boost::json::object& message) { client_.send_json(message); }

  // Reads into the log until `done` holds; false when the timeout passed first.
  bool read_until(const Predicate& done, std::chrono::milliseconds timeout);
  bool read_until_status(const std::string& id, std::string_view status,
                         std::chrono::milliseconds timeout);
  // Reads everything that arrives during `duration`.
  void read_for(std::chrono::milliseconds duration);

  const MessageLog& log() const { return log_; }
  // The task objects of every task_updated of `id`, in order.
  MessageLog updates_of(const std::string& id) const { return test::updates_of(log_, id); }
  std::size_t count_after(std::size_t from, std::string_view type) const {
    return count_of_type(log_, type, from);
  }

 private:
  WsClient client_;
  MessageLog log_;
};

// The real executable against the fake service in a fresh directory.
class GenerationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeService>(FakeService::start()); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->reset(); }

  void start(std::uint64_t limit);
  void stop();  // SIGKILL, as when the process is ended from outside
  std::unique_ptr<GenerationPage> open_page() {
    return std::make_unique<GenerationPage>(server_->port);
  }
  std::filesystem::path db() const { return dir_ / "corvid.db"; }
  // What the server wrote to standard error so far, as far as the reading thread took it in.
  std::string server_errors() const { return server_->process.output(Stream::err); }
  // The same once it holds at least `lines` lines, or at the timeout: a line the server wrote
  // before a message the page read may still be in the pipe.
  std::string server_errors(std::size_t lines, std::chrono::milliseconds timeout) const;

  TempDir dir_;
  std::optional<RunningServer> server_;
  static std::unique_ptr<FakeService> fake_;
};

// Column 0 of every row of `sql` as text ("NULL" for null), read through a connection of its own.
std::vector<std::string> query_rows(const std::filesystem::path& db, const std::string& sql);

}  // namespace corvid::test
