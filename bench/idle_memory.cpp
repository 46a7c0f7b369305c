// Resident memory of a server that has done a day's work and then sits idle, and the time of
// that work, with the allocator as start-up sets it and with glibc's own defaults (start-up
// leaves the allocator alone when GLIBC_TUNABLES sets a glibc.malloc tunable, and
// glibc.malloc.perturb=0 is the default value). Each trial starts the real executable on a
// copy of a store holding 30 completed 2K results, runs 30 more 2K tasks against the fake
// service (the JPEG answers are converted to lossless WebP as every result is), then asks
// for the 60 thumbnails at once, all cold, waits and reads VmRSS. The two allocators
// alternate; medians of the trials.
//
//   build/bench/bench_idle_memory [--trials 3] [--tasks 30] [--images ../shared/bench-images]
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvid::test;
using corvid::bench::median;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::string seeded_id(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "01IDLEMEMORY%014d", i);
  return text;
}

// The fake service's answer: the photograph as the service sends an image.
std::string image_behaviour(const fs::path& photograph) {
  const std::string jpeg = corvid::bench::read_whole(photograph);
  return R"({"parts": [{"json": {"inlineData": {"mimeType": "image/jpeg", "data": ")" +
         corvid::base64_encode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()}) +
         R"("}}}]})";
}

struct Trial {
  double run_seconds = 0;    // first add_task sent until the last task is completed
  double thumb_seconds = 0;  // the 60 cold thumbnails at once
  double idle_mib = 0;       // VmRSS once idle
  double peak_mib = 0;       // VmHWM
  double result_mib = 0;     // the data URLs of the results the run stored
};

Trial run_trial(const fs::path& seed_dir, const std::string& behaviours, int tasks, int seeded,
                bool glibc_defaults) {
  TempDir dir;
  fs::copy_file(seed_dir / "corvid.db", dir / "corvid.db");
  auto fake = FakeService::start();
  fake.queue(behaviours);
  std::vector<std::pair<std::string, std::string>> env;
  if (glibc_defaults)
    env.emplace_back("GLIBC_TUNABLES", "glibc.malloc.perturb=0");
  auto server =
      start_server(dir.path(), {"-url", fake.base_url(), "-c", "3", "-key", "bench"}, env);
  Trial trial;
  std::vector<std::string> targets;
  for (int i = 0; i < seeded; ++i)
    targets.push_back("/api/task_thumb/" + seeded_id(i));
  {
    WsClient page(server.port);
    page.read_greeting();
    const auto began = Clock::now();
    for (int i = 0; i < tasks; ++i) {
      page.send_json({{"type", "add_task"},
                      {"mode", "txt2img"},
                      {"prompt", "idle " + std::to_string(i)},
                      {"resolution", "2k"}});
    }
    int completed = 0;
    std::size_t result_bytes = 0;
    while (completed < tasks) {
      const json::object message = page.read_json(300s);
      if (message.at("type").as_string() != "task_updated")
        continue;
      const auto& task = message.at("task").as_object();
      const std::string_view status = task.at("status").as_string();
      if (status == "failed")
        throw std::runtime_error("a task failed: " + json::serialize(task.at("error")));
      if (status != "completed")
        continue;
      ++completed;
      if (const auto* image = task.if_contains("image"); image && image->is_string())
        result_bytes += image->as_string().size();
      targets.push_back("/api/task_thumb/" + std::string(task.at("id").as_string()));
    }
    trial.run_seconds = std::chrono::duration<double>(Clock::now() - began).count();
    trial.result_mib = static_cast<double>(result_bytes) / kMiB;
  }
  trial.thumb_seconds = corvid::bench::fetch_concurrently(server.port, targets).seconds;
  std::this_thread::sleep_for(3s);
  trial.idle_mib = static_cast<double>(memory_figure(server.process.pid(), "VmRSS")) / kMiB;
  trial.peak_mib = static_cast<double>(memory_figure(server.process.pid(), "VmHWM")) / kMiB;
  return trial;
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 3;
  int tasks = 30;
  fs::path images = "../shared/bench-images";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trials") == 0)
      trials = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--tasks") == 0)
      tasks = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--images") == 0)
      images = argv[i + 1];
  }
  const int seeded = tasks;
  TempDir seed;
  {
    std::vector<std::string> ids;
    for (int i = 0; i < seeded; ++i)
      ids.push_back(seeded_id(i));
    corvid::bench::store_completed_results(seed.path(), images, ids, "已完成 ");
  }
  const std::string answers[] = {image_behaviour(images / "sq2k.jpg"),
                                 image_behaviour(images / "sq2k_b.jpg")};
  std::string behaviours = "[";
  for (int i = 0; i < tasks; ++i)
    behaviours += (i ? "," : "") + answers[i % 2];
  behaviours += "]";

  std::vector<Trial> tuned, defaults;
  for (int t = 0; t < trials; ++t) {
    // Alternating which goes first, so neither always meets a warmer machine.
    const bool defaults_first = t % 2 == 1;
    for (const bool glibc_defaults : {defaults_first, !defaults_first}) {
      Trial trial = run_trial(seed.path(), behaviours, tasks, seeded, glibc_defaults);
      std::fprintf(stderr,
                   "%s: run %.2f s, thumbnails %.2f s, idle %.0f MiB, peak %.0f MiB, results "
                   "%.0f MiB\n",
                   glibc_defaults ? "glibc defaults" : "as started", trial.run_seconds,
                   trial.thumb_seconds, trial.idle_mib, trial.peak_mib, trial.result_mib);
      (glibc_defaults ? defaults : tuned).push_back(trial);
    }
  }
  auto med = [](const std::vector<Trial>& all, double Trial::*field) {
    std::vector<double> values;
    for (const Trial& t : all)
      values.push_back(t.*field);
    return median(values);
  };
  const double bound = 2 * med(tuned, &Trial::result_mib);
  std::printf("# Idle memory after %d finished 2K tasks and %d cold thumbnails (median of %d)\n\n",
              tasks, seeded + tasks, trials);
  std::printf("| measure | as started | glibc defaults | ratio |\n|---|---|---|---|\n");
  const std::pair<const char*, double Trial::*> rows[] = {
      {"idle VmRSS (MiB)", &Trial::idle_mib},
      {"peak VmHWM (MiB)", &Trial::peak_mib},
      {"run of the tasks (s)", &Trial::run_seconds},
      {"cold thumbnails (s)", &Trial::thumb_seconds},
  };
  for (const auto& [name, field] : rows) {
    const double a = med(tuned, field);
    const double b = med(defaults, field);
    std::printf("| %s | %.2f | %.2f | %.3f |\n", name, a, b, b > 0 ? a / b : 0.0);
  }
  const double idle = med(tuned, &Trial::idle_mib);
  std::printf("\nbound: 2x the data URLs of the %d results = %.0f MiB; idle %.0f MiB (%s)\n", tasks,
              bound, idle, idle <= bound ? "met" : "NOT met");
  return idle <= bound ? 0 : 1;
}
