#include "generation_fixture.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

namespace corvid::test {

namespace json = boost::json;

std::unique_ptr<FakeService> GenerationTest::fake_;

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
  if (ref_images) {
    json::array images;
    for (auto& image : *ref_images)
      images.emplace_back(image);
    message["ref_images"] = std::move(images);
  }
  client_.send_json(message);
  std::size_t from = log_.size();
  std::string id;
  bool added = read_until(
      [&](const std::vector<Entry>& log) {
        for (std::size_t i = from; i < log.size(); ++i) {
          const auto& m = log[i].message;
          if (m.at("type").as_string() == "task_added" &&
              m.at("task").as_object().at("prompt").as_string() == prompt) {
            id = std::string(m.at("task").as_object().at("id").as_string());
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

bool GenerationPage::read_until(const Predicate& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(log_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0))
      return false;
    auto message = client_.read(left);
    if (!message) {
      if (client_.closed())
        return false;
      continue;
    }
    log_.push_back({Clock::now(), json::parse(message->data).as_object()});
  }
  return true;
}

bool GenerationPage::read_until_status(const std::string& id, std::string_view status,
                                       std::chrono::milliseconds timeout) {
  return read_until(
      [&](const std::vector<Entry>&) {
        for (const auto& update : updates_of(id)) {
          if (status_of(update) == status)
            return true;
        }
        return false;
      },
      timeout);
}

void GenerationPage::read_for(std::chrono::milliseconds duration) {
  (void)read_until([](const std::vector<Entry>&) { return false; }, duration);
}

std::vector<GenerationPage::Entry> GenerationPage::updates_of(const std::string& id) const {
  std::vector<Entry> updates;
  for (const auto& entry : log_) {
    if (entry.message.at("type").as_string() != "task_updated")
      continue;
    if (task_of(entry).at("id").as_string() == id)
      updates.push_back(entry);
  }
  return updates;
}

std::size_t GenerationPage::count_after(std::size_t from, std::string_view type) const {
  std::size_t count = 0;
  for (std::size_t i = from; i < log_.size(); ++i) {
    if (log_[i].message.at("type").as_string() == type)
      ++count;
  }
  return count;
}

const json::object& task_of(const GenerationPage::Entry& update) {
  return update.message.at("task").as_object();
}

std::string status_of(const GenerationPage::Entry& update) {
  return std::string(task_of(update).at("status").as_string());
}

int progress_of(const GenerationPage::Entry& update) {
  return static_cast<int>(task_of(update).at("progress").to_number<std::int64_t>());
}

std::vector<RunMark> run_marks(const std::vector<GenerationPage::Entry>& log) {
  std::vector<RunMark> marks;
  for (const auto& entry : log) {
    if (entry.message.at("type").as_string() != "task_updated")
      continue;
    std::string status = status_of(entry);
    std::string id(task_of(entry).at("id").as_string());
    if (status == "processing" && progress_of(entry) == 5)
      marks.push_back({true, id});
    if (status == "completed" || status == "failed")
      marks.push_back({false, id});
  }
  return marks;
}

std::vector<std::string> start_order(const std::vector<RunMark>& marks) {
  std::vector<std::string> order;
  for (const auto& mark : marks) {
    if (mark.start)
      order.push_back(mark.id);
  }
  return order;
}

int most_at_once(const std::vector<RunMark>& marks) {
  int going = 0;
  int most = 0;
  for (const auto& mark : marks) {
    going += mark.start ? 1 : -1;
    most = std::max(most, going);
  }
  return most;
}

void GenerationTest::start(std::uint64_t limit) {
  server_.emplace(start_server(
      dir_.path(), {"-url", fake_->base_url(), "-c", std::to_string(limit), "-key", "e2e-key"}));
}

std::string GenerationTest::server_errors(std::size_t lines,
                                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string errors = server_errors();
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
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return rows;
}

}  // namespace corvid::test
