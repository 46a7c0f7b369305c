// Convergence under churn: a real corvidpaint with the fake generation service answering at
// once, one page adding many tasks, one page asking for task page 1 again as soon as each list
// arrives (for the first half of the tasks), and a new page connecting every 10 ms (most leave
// after a moment, every tenth stays).
// The connections are a PageFleet's (as in the load suite); this file keeps what each page
// shows, applying its messages as the page's own dispatch does. Checks:
//   - no page ever receives a state of a task older than one it has already received (a task
//     list showing a task queued or processing after its completion, a lost or late update);
//   - at the end, every page that stayed shows exactly what the store holds: the newest tasks
//     in order, each with the stored status, progress, error and image presence, and the
//     store's count of completed tasks in the last statistics it received.
//
//   convergence_stress                 the size CTest runs (smaller in a sanitizer build)
//   convergence_stress --tasks N       options: --tasks N --limit N --connect-every-ms N
//                                               --max-pages N
//
// Exit status 0 when every check passed, 1 otherwise; prints the figures (stale messages,
// pages, run time) either way.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "load/page_fleet.hpp"
#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// GCC 12 reports a mismatched operator delete on Asio's coroutine frames (its own allocator
// pairs them correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace corvid;
using namespace std::chrono_literals;
using load::Clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPageSize = 60;

struct Options {
#ifdef CORVID_SANITIZED
  std::size_t tasks = 150;
  std::size_t max_pages = 150;  // an instrumented server is many times slower
#else
  std::size_t tasks = 800;
  std::size_t max_pages = 2000;
#endif
  std::uint64_t limit = 20;
  int connect_every_ms = 10;
  int short_page_life_ms = 200;
  std::size_t keep_every = 10;  // every tenth new page stays to the end
};

// What a page shows of a task, as far as the store can say it too.
struct Shown {
  std::string id;
  std::string status;
  std::int64_t progress = 0;
  bool has_image = false;
  std::string error;
  bool operator==(const Shown&) const = default;
};

std::string text_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

Shown shown_from(const json::object& task) {
  Shown shown;
  shown.id = text_of(task, "id");
  shown.status = text_of(task, "status");
  if (const json::value* progress = task.if_contains("progress"); progress && progress->is_int64())
    shown.progress = progress->as_int64();
  const json::value* image = task.if_contains("image");
  const json::value* flag = task.if_contains("has_image");
  shown.has_image = (image && image->is_string()) || (flag && flag->is_bool() && flag->as_bool());
  shown.error = text_of(task, "error");
  return shown;
}

// Queued, then processing with rising progress, then final: a later state never sorts lower.
std::pair<int, std::int64_t> age_of(const Shown& task) {
  const int rank = task.status == "queued" ? 0 : task.status == "processing" ? 1 : 2;
  return {rank, rank == 2 ? 0 : task.progress};
}

// What one page of the fleet has been shown; the connection itself is the fleet's page of the
// same number.
struct PageView {
  std::size_t number = 0;
  bool stays = false;
  bool closed_by_us = false;
  std::size_t messages = 0;
  // The shown list, applied as the page's dispatch applies each message.
  std::vector<Shown> tasks;
  // The newest state of each task this page was told of, and what contradicted it.
  std::map<std::string, std::pair<int, std::int64_t>> newest;
  std::map<std::string, std::string> final_status;
  std::size_t stale = 0;
  std::vector<std::string> stale_examples;
  std::optional<std::int64_t> total_completed;  // of the last stats received
};

class Stress {
 public:
  Stress(asio::io_context& io, std::uint16_t port, Options options)
      : io_(io),
        options_(options),
        fleet_(io, port, [this](std::size_t page, std::string_view frame, Clock::time_point) {
          receive(page, frame);
        }) {}

  asio::awaitable<void> run() {
    started_ = Clock::now();
    sender_ = co_await connect(true);
    pager_ = co_await connect(true);
    for (std::size_t i = 0; i < options_.tasks; ++i) {
      json::object add{{"type", "add_task"},
                       {"mode", "txt2img"},
                       {"prompt", "stress " + std::to_string(i)},
                       {"resolution", "1k"}};
      fleet_.send(*sender_, json::serialize(add));
    }
    ask_for_page(*pager_);
    asio::steady_timer timer(io_);
    std::size_t connected = 0;
    const auto give_up = Clock::now() + 240s;
    while (finished_.size() < options_.tasks && Clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(options_.connect_every_ms));
      co_await timer.async_wait(kNoThrow);
      if (views_.size() >= options_.max_pages)
        continue;
      ++connected;
      const std::size_t page = co_await connect(connected % options_.keep_every == 0);
      if (!views_[page].stays)
        asio::co_spawn(io_, close_later(page), asio::detached);
    }
    timed_out_ = finished_.size() < options_.tasks;
    paging_ = false;
    run_time_ = Clock::now() - started_;
    // Quiet: nothing arrived anywhere for half a second.
    do {
      seen_at_quiet_ = frames_;
      timer.expires_after(500ms);
      co_await timer.async_wait(kNoThrow);
    } while (frames_ != seen_at_quiet_);
    for (PageView& view : views_) {
      if (!fleet_.ended(view.number)) {
        view.closed_by_us = true;
        fleet_.close(view.number);
      }
    }
  }

  // Prints the figures and every failure; true when all checks passed.
  bool check(const std::filesystem::path& db) {
    bool ok = !timed_out_;
    if (timed_out_)
      std::printf("FAIL: only %zu of %zu tasks finished in time\n", finished_.size(),
                  options_.tasks);
    // Newest first, as pages show them.
    const auto rows = test::store_column(
        db,
        "SELECT id || '|' || status || '|' || progress || '|' || (image IS NOT NULL) || '|' || "
        "ifnull(error, '') FROM tasks ORDER BY created_at DESC, rowid DESC");
    std::vector<Shown> stored;
    std::map<std::string, Shown> stored_by_id;
    for (const std::string& row : rows) {
      Shown s;
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (int i = 0; i < 4; ++i) {
        const std::size_t bar = row.find('|', start);
        parts.push_back(row.substr(start, bar - start));
        start = bar + 1;
      }
      s.id = parts[0];
      s.status = parts[1];
      s.progress = std::stoll(parts[2]);
      s.has_image = parts[3] == "1";
      s.error = row.substr(start);
      stored.push_back(s);
      stored_by_id[s.id] = s;
    }
    std::size_t stale = 0, stale_pages = 0, kept = 0, diverged = 0;
    for (const PageView& view : views_) {
      stale += view.stale;
      if (view.stale > 0) {
        ++stale_pages;
        if (stale_pages <= 3)
          for (const auto& example : view.stale_examples)
            std::printf("  page %zu: %s\n", view.number, example.c_str());
      }
      if (!view.stays)
        continue;
      ++kept;
      if (fleet_.ended(view.number) && !view.closed_by_us) {
        std::printf("FAIL: page %zu was closed by the server (%s)\n", view.number,
                    fleet_.end_reason(view.number).c_str());
        ok = false;
        continue;
      }
      if (!converged(view, stored, stored_by_id)) {
        ++diverged;
        ok = false;
      }
    }
    if (stale > 0) {
      std::printf("FAIL: %zu stale messages on %zu of %zu pages\n", stale, stale_pages,
                  views_.size());
      ok = false;
    }
    if (diverged > 0)
      std::printf("FAIL: %zu of %zu remaining pages do not show what the store holds\n", diverged,
                  kept);
    std::printf(
        "convergence_stress: %zu tasks, limit %llu, %zu pages (%zu stayed), %zu frames, "
        "%zu stale messages, %zu diverged pages, run %.2f s\n",
        options_.tasks, static_cast<unsigned long long>(options_.limit), views_.size(), kept,
        frames_, stale, diverged, std::chrono::duration<double>(run_time_).count());
    return ok;
  }

 private:
  // Opens one more page of the fleet and returns its number; its view is in place before the
  // fleet reads anything for it.
  asio::awaitable<std::size_t> connect(bool stays) {
    const std::size_t number = views_.size();
    PageView& view = views_.emplace_back();
    view.number = number;
    view.stays = stays;
    co_await fleet_.connect(1);
    co_return number;
  }

  asio::awaitable<void> close_later(std::size_t page) {
    asio::steady_timer timer(io_);
    timer.expires_after(std::chrono::milliseconds(options_.short_page_life_ms));
    co_await timer.async_wait(kNoThrow);
    views_[page].closed_by_us = true;
    fleet_.close(page);
  }

  void receive(std::size_t page, std::string_view frame) {
    ++frames_;
    PageView& view = views_[page];
    ++view.messages;
    boost::system::error_code parse_error;
    json::value value = json::parse(frame, parse_error);
    if (!parse_error && value.is_object())
      apply(view, value.as_object());
  }

  void observe(PageView& page, const Shown& task, std::string_view kind) {
    const auto age = age_of(task);
    auto [it, fresh] = page.newest.try_emplace(task.id, age);
    bool is_stale = !fresh && age < it->second;
    if (auto final = page.final_status.find(task.id); final != page.final_status.end())
      is_stale = is_stale || final->second != task.status;
    if (is_stale) {
      ++page.stale;
      if (page.stale_examples.size() < 3)
        page.stale_examples.push_back(std::string(kind) + " showed " + task.id + " " + task.status +
                                      " " + std::to_string(task.progress) + " after a newer state");
      return;
    }
    it->second = age;
    if (age.first == 2)
      page.final_status.emplace(task.id, task.status);
  }

  void apply(PageView& page, const json::object& message) {
    const std::string type = text_of(message, "type");
    if (type == "task_list") {
      std::vector<Shown> list;
      if (const json::value* tasks = message.if_contains("tasks"); tasks && tasks->is_array())
        for (const json::value& task : tasks->as_array())
          if (task.is_object())
            list.push_back(shown_from(task.as_object()));
      for (const Shown& task : list)
        observe(page, task, "task_list");
      page.tasks = std::move(list);
      // Paging stops halfway, so the pages greeted later have only their greeting and the
      // broadcasts to go by: nothing heals a change they missed.
      if (page.number == pager_ && paging_ && finished_.size() < options_.tasks / 2)
        ask_for_page(page.number);
      return;
    }
    if (type == "stats") {
      if (const json::value* total = message.if_contains("total_completed");
          total && total->is_int64())
        page.total_completed = total->as_int64();
      return;
    }
    if (type == "task_deleted") {
      std::erase_if(page.tasks,
                    [&](const Shown& t) { return t.id == text_of(message, "task_id"); });
      return;
    }
    if (type != "task_added" && type != "task_updated")
      return;
    const json::value* task_value = message.if_contains("task");
    if (!task_value || !task_value->is_object())
      return;
    Shown task = shown_from(task_value->as_object());
    observe(page, task, type);
    if (page.number == sender_ && age_of(task).first == 2)
      finished_.insert(task.id);
    auto known = std::find_if(page.tasks.begin(), page.tasks.end(),
                              [&](const Shown& t) { return t.id == task.id; });
    if (known != page.tasks.end())
      *known = std::move(task);
    else if (type == "task_added")
      page.tasks.insert(page.tasks.begin(), std::move(task));
  }

  bool converged(const PageView& page, const std::vector<Shown>& stored,
                 const std::map<std::string, Shown>& stored_by_id) {
    const std::size_t head = std::min(kPageSize, stored.size());
    std::vector<std::string> problems;
    const auto completed = std::count_if(stored.begin(), stored.end(),
                                         [](const Shown& t) { return t.status == "completed"; });
    if (page.total_completed != completed) {
      problems.push_back(
          "counts " +
          (page.total_completed ? std::to_string(*page.total_completed) : std::string("no")) +
          " completed tasks, the store holds " + std::to_string(completed));
    }
    if (page.tasks.size() < head) {
      problems.push_back("shows " + std::to_string(page.tasks.size()) + " tasks, the store's " +
                         "first page holds " + std::to_string(head));
    }
    for (std::size_t i = 0; i < head && i < page.tasks.size(); ++i) {
      if (page.tasks[i].id != stored[i].id) {
        problems.push_back("position " + std::to_string(i) + " shows " + page.tasks[i].id +
                           ", the store has " + stored[i].id);
        break;
      }
    }
    for (const Shown& task : page.tasks) {
      auto row = stored_by_id.find(task.id);
      if (row == stored_by_id.end()) {
        problems.push_back("shows " + task.id + ", which the store does not hold");
      } else if (!(row->second == task)) {
        problems.push_back("shows " + task.id + " " + task.status + " " +
                           std::to_string(task.progress) + ", the store has " + row->second.status +
                           " " + std::to_string(row->second.progress));
      }
    }
    for (std::size_t i = 0; i < problems.size() && i < 3; ++i)
      std::printf("  page %zu %s\n", page.number, problems[i].c_str());
    return problems.empty();
  }

  void ask_for_page(std::size_t page) { fleet_.send(page, R"({"type":"get_task_list","page":1})"); }

  asio::io_context& io_;
  Options options_;
  load::PageFleet fleet_;
  std::vector<PageView> views_;  // by the fleet's page number
  // Set once each has connected: until then no page is either.
  std::optional<std::size_t> sender_;
  std::optional<std::size_t> pager_;
  bool paging_ = true;
  bool timed_out_ = false;
  std::set<std::string> finished_;
  std::size_t frames_ = 0;
  std::size_t seen_at_quiet_ = 0;
  Clock::time_point started_;
  Clock::duration run_time_{};
};

int number(const char* text) {
  int value = 0;
  const std::string_view view(text);
  if (std::from_chars(view.data(), view.data() + view.size(), value).ec != std::errc{} ||
      value <= 0) {
    std::fprintf(stderr, "convergence_stress: '%s' is not a positive number\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--tasks")
      options.tasks = static_cast<std::size_t>(number(argv[i + 1]));
    else if (option == "--limit")
      options.limit = static_cast<std::uint64_t>(number(argv[i + 1]));
    else if (option == "--connect-every-ms")
      options.connect_every_ms = number(argv[i + 1]);
    else if (option == "--max-pages")
      options.max_pages = static_cast<std::size_t>(number(argv[i + 1]));
    else {
      std::fprintf(stderr, "convergence_stress: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  try {
    auto fake = test::FakeService::start();
    test::TempDir dir;
    auto server = test::start_server(dir.path(), {"-c", std::to_string(options.limit), "-key", "k",
                                                  "-url", fake.endpoint_url()});
    asio::io_context io;
    Stress stress(io, server.port, options);
    std::exception_ptr failure;
    asio::co_spawn(io, stress.run(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
      std::rethrow_exception(failure);
    const bool ok = stress.check(dir / "corvid.db");
    server.process.kill();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
}
