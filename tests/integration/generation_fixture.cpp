/*
 * Runs the server executable against the fake service and follows it through a page that logs what
 * it reads. Page waits end in `GenerationPage::read_until`, which tests a condition on the whole
 * log and reads more only while it fails, so messages taken in by one wait stay visible to later
 * ones. A test calls `start` before it opens a page; after `stop` the directory remains, so a
 * second `start` finds the same database.
 */
#include "generation_fixture.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

namespace corvid::test {

namespace json = boost::json;

std::unique_ptr<FakeService> GenerationTest::fake_;

// The greeting is read outside the log, so index 0 is the first message after it.
GenerationPage::GenerationPage(std::uint16_t port) : client_(port) {
  client_.read_greeting();
}

std::string GenerationPage::add_task(const std::string& prompt, const std::string& mode,
                                     std::optional<std::vector<std::string>> ref_images,
                                     const std::string& resolution) {
  json::object message{{"type", "add_task"},
                       {"mode", mode},
                       {"prompt", prompt},
                       {"resolution", resolution},
                       {"aspect_ratio", "16:9"}};
  // No value leaves the key out of the message, while an empty vector sends an empty array.
  if (ref_images) {
    json::array images;
    for (auto& image : *ref_images)
      images.emplace_back(image);
    message["ref_images"] = std::move(images);
  }
  client_.send_json(message);
  // Only `read_until` extends the log, so this index precedes the answer even though the request
  // is already sent. It also keeps an earlier task with the same prompt from matching.
  std::size_t from = log_.size();
  std::string id;
  bool added = read_until(
      [&](const MessageLog& log) {
        for (std::size_t i = from; i < log.size(); ++i) {
          if (type_of(log[i]) == "task_added" &&
              task_of(log[i]).at("prompt").as_string() == prompt) {
            id = std::string(task_of(log[i]).at("id").as_string());
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10));
  if (!added)
    throw std::runtime_error("no task_added for " + prompt);
  return id;
}

// The condition is tested before the first read, so a log that already meets it returns true at
// once, even with a zero timeout.
bool GenerationPage::read_until(const Predicate& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(log_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    if (left <= std::chrono::milliseconds(0))
      return false;
    auto message = client_.read(left);
    if (!message) {
      if (client_.closed())
        return false;
      continue;
    }
    log_.push_back(log_entry(message->data));
  }
  return true;
}

// Matches any update in the log, not just the latest: waiting for "processing" succeeds even if
// the task has since completed.
bool GenerationPage::read_until_status(const std::string& id, std::string_view status,
                                       std::chrono::milliseconds timeout) {
  return read_until(
      [&](const MessageLog&) {
        for (const auto& update : updates_of(id)) {
          if (status_of(update) == status)
            return true;
        }
        return false;
      },
      timeout);
}

void GenerationPage::read_for(std::chrono::milliseconds duration) {
  (void)read_until([](const MessageLog&) { return false; }, duration);
}

// The new server is started before `emplace` destroys an old one, so a restart calls `stop` first
// to keep two from sharing the directory.
void GenerationTest::start(std::uint64_t limit) {
  server_.emplace(start_server(
      dir_.path(), {"-url", fake_->base_url(), "-c", std::to_string(limit), "-key", "e2e-key"}));
}

std::string GenerationTest::server_errors(std::size_t lines,
                                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string errors = server_errors();
    // Counting newlines leaves out a last line that is still incomplete. At the deadline the text
    // is returned as it is, so callers check it themselves.
    if (static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() >= deadline) {
      return errors;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void GenerationTest::stop() {
  server_->process.kill();
  server_.reset();
}

// A failed open or prepare gives an empty result, the same as no matching rows.
std::vector<std::string> query_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* connection = nullptr;
  // For writing, so that a hot journal left by a stopped (killed) server is rolled back.
  if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        // SQLite's text pointer lasts only until the next step, so the value is copied here.
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return rows;
}

}  // namespace corvid::test
