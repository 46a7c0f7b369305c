// History search: one get_task_list search over 100,000 tasks in the registry, as the server
// answers it (TaskRegistry::find_page: the registry lock, every task's status and folded
// prompt, the copies of the 60 tasks of the page, the reference lists of the store), on one
// thread. The reference, measured in the same run, is the least any substring search of
// these prompts costs: one std::string_view::find of the query's first word over every raw
// prompt, walking a plain array, with no folding, no status, no lock and no copies.
//
//   build/bench/bench_search [--tasks 100000] [--rounds 41]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/text_search.hpp"
#include "engine/broadcaster.hpp"
#include "engine/task_registry.hpp"
#include "store/task_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Prompts as people write them: a few English words (some capitalised), Chinese phrases, now
// and then full-width letters, 40 to 400 bytes.
std::vector<std::string> make_prompts(std::size_t count) {
  const std::vector<std::string> english = {
      "a",        "red",       "Fox",        "running",    "through",  "the",         "Snow",
      "at",       "dawn",      "cinematic",  "lighting",   "portrait", "of",          "an",
      "Old",      "fisherman", "harbour",    "Watercolor", "style",    "ultra",       "detailed",
      "8K",       "city",      "Night",      "neon",       "rain",     "reflections", "mountain",
      "lake",     "Sunset",    "oil",        "painting",   "Studio",   "Ghibli",      "castle",
      "dragon",   "flying",    "over",       "forest",     "Misty",    "morning",     "cat",
      "sleeping", "on",        "window",     "sill",       "Golden",   "hour",        "product",
      "photo",    "white",     "background", "minimal",    "Poster",   "vintage",     "robot"};
  const std::vector<std::string> chinese = {
      "一只红色的狐狸", "在雪地里奔跑", "清晨的阳光",     "电影感光影",     "水彩风格",
      "古老的城堡",     "飞翔的巨龙",   "雾气弥漫的森林", "窗台上睡觉的猫", "霓虹灯下的雨夜",
      "山间湖泊",       "日落时分",     "油画质感",       "极简白色背景",   "复古海报"};
  const std::vector<std::string> wide = {"ＨＤ", "４Ｋ", "Ｖ２"};
  std::mt19937 random(20241221);
  std::vector<std::string> prompts;
  prompts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t target = 40 + random() % 360;
    std::string prompt;
    while (prompt.size() < target) {
      const unsigned pick = random() % 10;
      if (pick < 6)
        prompt += english[random() % english.size()];
      else if (pick < 9)
        prompt += chinese[random() % chinese.size()];
      else
        prompt += wide[random() % wide.size()];
      prompt += random() % 4 == 0 ? ", " : " ";
    }
    prompts.push_back(std::move(prompt));
  }
  return prompts;
}

template <class F>
double median_ms(int rounds, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t task_count = 100'000;
  int rounds = 41;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tasks") == 0)
      task_count = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::stoi(argv[i + 1]);
  }
  using namespace corvid;
  const test::TempDir dir;
  auto opened = TaskStore::open(dir / "corvid.db");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().c_str());
    return 1;
  }
  Guarded<TaskStore> store(std::move(*opened));
  Broadcaster broadcaster;

  const std::vector<std::string> prompts = make_prompts(task_count);
  std::vector<Task> tasks;
  std::size_t prompt_bytes = 0;
  std::size_t folded_bytes = 0;
  const TaskStatus statuses[] = {TaskStatus::completed, TaskStatus::completed,
                                 TaskStatus::completed, TaskStatus::failed, TaskStatus::cancelled};
  UlidGenerator ids;
  for (std::size_t i = 0; i < task_count; ++i) {
    Task task;
    task.id = ids.next();
    task.prompt = prompts[i];
    task.resolution = "2k";
    task.status = statuses[i % 5];
    task.image_stored = task.status == TaskStatus::completed;
    prompt_bytes += task.prompt.size();
    folded_bytes += fold_for_search(task.prompt).size() + 1;
    tasks.push_back(std::move(task));
  }
  const auto build_start = Clock::now();
  TaskRegistry registry(store, broadcaster, std::move(tasks));
  const double build_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();

  std::printf("%zu tasks, prompts %.1f MB, the search's folded copy %.1f MB (%.0f%% of them)\n",
              task_count, prompt_bytes / 1e6, folded_bytes / 1e6,
              100.0 * static_cast<double>(folded_bytes) / static_cast<double>(prompt_bytes));
  std::printf("registry built from the loaded tasks in %.1f ms\n\n", build_ms);

  struct Search {
    const char* name;
    TaskFilter filter;
    std::string reference_word;  // the first word as it is written in the raw prompts
  };
  // Filled one by one: g++ 12 misreports an initializer list of optional strings.
  std::vector<Search> searches;
  const auto add = [&](const char* name, std::optional<std::string> query,
                       std::optional<TaskStatusFilter> status, std::string reference_word) {
    searches.push_back(
        Search{name, TaskFilter{std::move(query), status}, std::move(reference_word)});
  };
  add("two words \"red FOX\"", "red FOX", std::nullopt, "red");
  add("Chinese \"狐狸 雪地\"", "狐狸 雪地", std::nullopt, "狐狸");
  add("full-width \"４ｋ castle\"", "４ｋ castle", std::nullopt, "castle");
  add("no match \"zebra\"", "zebra", std::nullopt, "zebra");
  add("two words + completed", "dragon forest", TaskStatusFilter::completed, "dragon");
  add("status failed alone", std::nullopt, TaskStatusFilter::failed, "");
  add("empty query", "", std::nullopt, "");

  std::printf("%-28s %10s %10s %10s %8s\n", "search", "matches", "ms", "reference", "ratio");
  double worst = 0;
  for (const Search& search : searches) {
    std::uint64_t total = 0;
    const double ms = median_ms(rounds, [&] {
      const TaskPage page = registry.find_page(1, 60, search.filter);
      total = page.total;
    });
    volatile std::size_t reference_hits = 0;  // kept, so the loop is not optimised away
    const double reference_ms = median_ms(rounds, [&] {
      std::size_t hits = 0;
      for (const std::string& prompt : prompts)
        hits += std::string_view(prompt).find(search.reference_word) != std::string_view::npos;
      reference_hits = hits;
    });
    worst = std::max(worst, ms);
    std::printf("%-28s %10llu %10.2f %10.2f %8.2f\n", search.name,
                static_cast<unsigned long long>(total), ms, reference_ms, ms / reference_ms);
    (void)reference_hits;
  }
  std::printf("\nslowest search %.2f ms (goal: within 20 ms)\n", worst);
  return 0;
}
