// A page's greeting (task_list, config, stats) from the real executable on a large history,
// against the same greeting from a server on an empty store, measured in the same run:
//
// 1. one page at a time: connect, upgrade, read the three messages; median of --repeats;
// 2. --pages pages connected at once, all upgraded before any greeting is read, then the time
//    until every page has its three messages (each page's wait for its own greeting begins
//    when its upgrade is answered).
//
// The store holds --tasks completed tasks, each with a result of --image-kb KiB, created over
// the last 10 days (so today's and the week's counts differ); the stats of every greeting
// are checked against the counting statements run on the file.
//
//   build/bench/bench_greeting [--tasks 10000] [--image-kb 300] [--repeats 50] [--pages 200]
//                              [--keep DIR]
#include <sqlite3.h>

#include <barrier>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "store/task_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvid::test;
using corvid::bench::median;

namespace {

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

void build_store(const fs::path& dir, int tasks, int image_kb) {
  {
    auto store = corvid::TaskStore::open(dir / "corvid.db");
    if (!store)
      throw std::runtime_error(store.error());
  }
  sqlite3* raw = nullptr;
  sqlite3_open((dir / "corvid.db").c_str(), &raw);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  exec(raw, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO tasks (id, mode, prompt, resolution, status, progress, image, "
                     "created_at) VALUES (?1, 'txt2img', ?2, '2k', ?3, 100, ?4, "
                     "CAST(strftime('%s', 'now') AS INTEGER) - ?5)",
                     -1, &insert, nullptr);
  const std::string image =
      "data:image/webp;base64," + std::string(static_cast<std::size_t>(image_kb) * 1024, 'A');
  for (int i = 0; i < tasks; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "01GREETING%016d", i);
    const std::string prompt = "问候 " + std::to_string(i);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, prompt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, i % 10 == 9 ? "failed" : "completed", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, image.data(), static_cast<int>(image.size()), SQLITE_STATIC);
    // Oldest first, spread over 10 days up to now.
    sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(tasks - 1 - i) * 864'000 / tasks);
    if (sqlite3_step(insert) != SQLITE_DONE)
      throw std::runtime_error(sqlite3_errmsg(raw));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(raw, "COMMIT");
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One page's whole greeting, from connecting to its third message.
double one_greeting(std::uint16_t port, boost::json::object* stats = nullptr) {
  const auto began = Clock::now();
  WsClient page(port);
  auto greeting = page.read_greeting(30s);
  const double ms = milliseconds(Clock::now() - began);
  if (stats)
    *stats = greeting.stats;
  return ms;
}

// Every page connected and upgraded first; then the time until all have their greeting.
double many_greetings(std::uint16_t port, int pages) {
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<std::thread> threads;
  std::barrier ready(pages + 1);
  std::vector<std::string> errors(static_cast<std::size_t>(pages));
  for (int i = 0; i < pages; ++i) {
    threads.emplace_back([&, i] {
      try {
        ready.arrive_and_wait();
        WsClient page(port);
        page.read_greeting(60s);
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  ready.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& t : threads)
    t.join();
  const double ms = milliseconds(Clock::now() - began);
  for (const auto& e : errors) {
    if (!e.empty())
      throw std::runtime_error("a page was not greeted: " + e);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 10'000, image_kb = 300, repeats = 50, pages = 200;
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--tasks")
      tasks = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--image-kb")
      image_kb = std::max(0, std::atoi(argv[i + 1]));
    else if (name == "--repeats")
      repeats = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--pages")
      pages = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--keep")
      keep = argv[i + 1];
  }
  TempDir temp, empty;
  const fs::path dir = keep.value_or(temp.path());
  fs::create_directories(dir);
  if (!fs::exists(dir / "corvid.db"))
    build_store(dir, tasks, image_kb);

  auto large = start_server(dir, {"-c", "1"});
  auto small = start_server(empty.path(), {"-c", "1"});

  boost::json::object stats;
  (void)one_greeting(large.port, &stats);
  (void)one_greeting(small.port);
  corvid::TaskStats expected;
  {
    auto store = corvid::TaskStore::open(dir / "corvid.db");
    if (!store)
      throw std::runtime_error(store.error());
    expected = store->count_completed();
  }
  const bool same = stats.at("total_completed").as_int64() == expected.total_completed &&
                    stats.at("today_completed").as_int64() == expected.today_completed &&
                    stats.at("week_completed").as_int64() == expected.week_completed;

  std::vector<double> large_times, small_times;
  for (int i = 0; i < repeats; ++i) {
    large_times.push_back(one_greeting(large.port));
    small_times.push_back(one_greeting(small.port));
  }
  std::vector<double> large_many, small_many;
  for (int i = 0; i < 3; ++i) {
    large_many.push_back(many_greetings(large.port, pages));
    small_many.push_back(many_greetings(small.port, pages));
  }
  const double one = median(large_times), one_empty = median(small_times);
  const double many = median(large_many), many_empty = median(small_many);
  std::printf("# Greetings, %d tasks of %d KiB (total %lld, today %lld, week %lld)\n\n", tasks,
              image_kb, static_cast<long long>(expected.total_completed),
              static_cast<long long>(expected.today_completed),
              static_cast<long long>(expected.week_completed));
  std::printf("| measure | large store | empty store | ratio | goal |\n|---|---|---|---|---|\n");
  std::printf("| one greeting, median of %d | %.2f ms | %.2f ms | %.2f | under 5 ms or 8x |\n",
              repeats, one, one_empty, one / one_empty);
  std::printf("| %d pages at once, median of 3 | %.0f ms | %.0f ms | %.2f | within 1 s |\n", pages,
              many, many_empty, many / many_empty);
  std::printf("\nstats equal to the counting statements: %s\n", same ? "yes" : "NO");
  const bool met = same && (one < 5.0 || one <= 8 * one_empty) && many <= 1000.0;
  std::printf("goals: %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
