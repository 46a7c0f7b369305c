// Responsiveness of a page while results convert: the real executable with three runs at once
// against the fake service, each answering with the same 4K photograph, and one page that
// keeps asking for the task list. Its round trips while all three images are converting are
// compared with the round trips of the same page on the idle server, measured in the same run.
//
//   build/bench/bench_responsiveness [--image ../shared/bench-images/sq4k.jpg] [--rounds 3]
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvid::test;

namespace {

constexpr int kRunsAtOnce = 3;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// What the page saw of the runs while it waited for answers.
struct RunState {
  int converting = 0;  // runs whose image has arrived (progress 80) and is not stored yet
  int completed = 0;
  std::vector<Clock::time_point> arrived, stored;
};

void note(const json::object& message, RunState& runs) {
  if (message.at("type").as_string() != "task_updated")
    return;
  const auto& task = message.at("task").as_object();
  if (task.at("progress").as_int64() == 80) {
    ++runs.converting;
    runs.arrived.push_back(Clock::now());
  } else if (task.at("status").as_string() == "completed") {
    --runs.converting;
    ++runs.completed;
    runs.stored.push_back(Clock::now());
  }
}

// One get_task_list and the time until its task_list arrived; other messages are noted.
double round_trip(WsClient& page, RunState& runs) {
  const auto sent = Clock::now();
  page.send_json({{"type", "get_task_list"}});
  for (;;) {
    auto message = page.read_json(60s);
    if (message.at("type").as_string() == "task_list")
      return milliseconds(Clock::now() - sent);
    note(message, runs);
  }
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::string image_path = "../shared/bench-images/sq4k.jpg";
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--image") == 0)
      image_path = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string jpeg = read_whole(image_path);
  const std::string base64 =
      corvid::base64_encode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
  const std::string behaviour =
      R"({"parts": [{"json": {"inlineData": {"mimeType": "image/jpeg", "data": ")" + base64 +
      R"("}}}]})";

  auto fake = FakeService::start();
  TempDir dir;
  auto server = start_server(
      dir.path(), {"-url", fake.base_url(), "-c", std::to_string(kRunsAtOnce), "-key", "bench"});
  WsClient page(server.port);
  page.read_greeting();

  RunState ignored;
  std::vector<double> idle;
  for (int i = 0; i < 20; ++i)
    (void)round_trip(page, ignored);  // warm-up
  for (int i = 0; i < 200; ++i)
    idle.push_back(round_trip(page, ignored));

  std::vector<double> loaded;
  std::vector<double> conversions;
  for (int round = 0; round < rounds; ++round) {
    std::string behaviours = "[";
    for (int i = 0; i < kRunsAtOnce; ++i)
      behaviours += (i ? "," : "") + behaviour;
    fake.queue(behaviours + "]");
    RunState runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      page.send_json({{"type", "add_task"},
                      {"mode", "txt2img"},
                      {"prompt", "bench " + std::to_string(round) + "/" + std::to_string(i)},
                      {"resolution", "4k"}});
    }
    // Until every image has arrived, then sampling while all of them convert.
    while (static_cast<int>(runs.arrived.size()) < kRunsAtOnce)
      note(page.read_json(60s), runs);
    // A page's pace rather than a flood: one request every 5 ms.
    while (runs.completed == 0) {
      double sample = round_trip(page, runs);
      if (runs.completed == 0)
        loaded.push_back(sample);
      std::this_thread::sleep_for(5ms);
    }
    while (runs.completed < kRunsAtOnce)
      note(page.read_json(60s), runs);
    for (int i = 0; i < kRunsAtOnce; ++i) {
      conversions.push_back(milliseconds(runs.stored[i] - runs.arrived[i]));
    }
  }

  const double idle_median = median(idle);
  const double loaded_median = median(loaded);
  std::printf("# Responsiveness while %d results convert at once (%s, %zu bytes)\n\n", kRunsAtOnce,
              image_path.c_str(), jpeg.size());
  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| get_task_list round trip, idle server: median (n=%zu) | %.2f ms |\n", idle.size(),
              idle_median);
  std::printf("| get_task_list round trip, idle server: 90th percentile | %.2f ms |\n",
              percentile(idle, 0.9));
  std::printf("| same, while %d convert: median (n=%zu) | %.2f ms |\n", kRunsAtOnce, loaded.size(),
              loaded_median);
  std::printf("| same, while %d convert: 90th percentile | %.2f ms |\n", kRunsAtOnce,
              percentile(loaded, 0.9));
  std::printf("| same, while %d convert: worst | %.2f ms |\n", kRunsAtOnce,
              loaded.empty() ? 0.0 : *std::max_element(loaded.begin(), loaded.end()));
  std::printf("| image arrived to stored, per run: median | %.0f ms |\n", median(conversions));
  std::printf("| ratio loaded median / idle median | %.2f |\n",
              idle_median > 0 ? loaded_median / idle_median : 0.0);
  std::printf("| ratio loaded median / 50 ms | %.3f |\n", loaded_median / 50.0);
  std::printf("| target: loaded median under 50 ms | %s |\n",
              !loaded.empty() && loaded_median < 50 ? "met" : "NOT met");
  return 0;
}
