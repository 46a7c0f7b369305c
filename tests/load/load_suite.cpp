// The load suite: a real corvidpaint with a fake generation service, many pages on loopback,
// a mix of slow, failing, stalling and dropping answers, cancels and deletes from the pages;
// then checks that nothing was lost, leaked or left running, and reports figures.
//
//   load_suite            reduced size (10 pages, 100 tasks), as run by CTest
//   load_suite --full     50 pages, 1,000 tasks
//   options: --pages N --tasks N --senders N --seed N --limit N --time-limit-ms N
//
// Exit status 0 when every check passed, 1 otherwise (each failure is printed).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "load/load_run.hpp"
#include "support/fake_service.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace corvid;
using namespace std::chrono_literals;

// Runs one load session from start to exit status. main starts a fake service and a server pointed
// at it, drives a LoadRun on an io_context until its coroutine ends or time runs out, then judges
// what page 0 saw against the plans, the requests the fake recorded, a fresh page's greeting and
// the task list of a restarted server. The checks add texts to one Checks object instead of
// stopping, so later checks still run after a failure. Order matters: the live server is
// questioned before it is killed, and the store is compared after the restart.
struct Options {
  std::size_t pages = 10;
  std::size_t tasks = 100;
  std::size_t senders = 5;
  std::uint64_t limit = 20;
  int time_limit_ms = 1500;
  std::uint64_t seed = 0;
};

// Parses an unsigned decimal number or ends the program with status 2. For an unsigned type
// from_chars accepts no minus sign and skips no leading space, so "-5" is refused, and so is a
// value too large for 64 bits.
std::uint64_t number(const char* text, const char* option) {
  std::uint64_t value = 0;
  const std::string_view view(text);
  if (std::from_chars(view.data(), view.data() + view.size(), value).ec != std::errc{}) {
    std::fprintf(stderr, "load_suite: %s needs a number\n", option);
    std::exit(2);
  }
  return value;
}

// Options apply from left to right, so "--full --tasks 200" gives 50 pages and 200 tasks, while
// "--tasks 200 --full" ends with 1,000 tasks. Unknown words, and an option whose value is missing,
// lead to the usage text and status 2.
Options parse_options(int argc, char** argv) {
  Options options;
  // A fresh seed unless --seed names one; main prints it, so the same mix can be asked for again.
  options.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--full") {
      options.pages = 50;
      options.tasks = 1000;
    } else if (arg == "--pages" && has_value) {
      options.pages = std::max<std::uint64_t>(2, number(argv[++i], "--pages"));
    } else if (arg == "--tasks" && has_value) {
      options.tasks = number(argv[++i], "--tasks");
    } else if (arg == "--senders" && has_value) {
      // make_plans deals tasks out with i % senders, so zero must not get through.
      options.senders = std::max<std::uint64_t>(1, number(argv[++i], "--senders"));
    } else if (arg == "--seed" && has_value) {
      options.seed = number(argv[++i], "--seed");
    } else if (arg == "--limit" && has_value) {
      options.limit = std::clamp<std::uint64_t>(number(argv[++i], "--limit"), 1, 20);
    } else if (arg == "--time-limit-ms" && has_value) {
      options.time_limit_ms = static_cast<int>(number(argv[++i], "--time-limit-ms"));
    } else {
      std::fprintf(stderr,
                   "usage: load_suite [--full] [--pages N] [--tasks N] [--senders N] "
                   "[--seed N] [--limit N] [--time-limit-ms N]\n");
      std::exit(2);
    }
  }
  return options;
}

// Sixteen digits and the terminating zero fill the 17 bytes. Small values are padded with zeros,
// so the length is fixed and the keys built in main stay longer than the eight characters masked()
// is meant for.
std::string random_hex(std::mt19937_64& random) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

// Takes contents[0].parts[0].text from a request body, testing the kind at each step before
// as_object or as_array is called. A body that does not fit gives an empty string; it holds no
// task tag, so check_requests can match it to no plan.
std::string prompt_of_request(const test::FakeRequest& request) {
  boost::system::error_code error;
  const json::value body = json::parse(request.body, error);
  if (error)
    return {};
  const auto* text = body.is_object() ? body.as_object().if_contains("contents") : nullptr;
  if (text == nullptr || !text->is_array() || text->as_array().empty())
    return {};
  const auto& content = text->as_array()[0];
  const auto* parts = content.is_object() ? content.as_object().if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array() || parts->as_array().empty() ||
      !parts->as_array()[0].is_object())
    return {};
  const auto* prompt = parts->as_array()[0].as_object().if_contains("text");
  return prompt != nullptr && prompt->is_string() ? std::string(prompt->as_string())
                                                  : std::string();
}

class Checks {
 public:
  void fail(std::string text) { failures_.push_back(std::move(text)); }
  void add(const std::vector<std::string>& texts) {
    failures_.insert(failures_.end(), texts.begin(), texts.end());
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// Every planned task ended as its plan says, as page 0 was told.
void check_outcomes(const load::LoadRun& run, Checks& checks) {
  const load::TaskView& view = run.view(0);
  // Plan index to the task page 0 still holds. Tasks whose prompt has no plan number, such as
  // those of the slots check, are skipped.
  std::map<std::size_t, const load::SeenTask*> by_plan;
  for (const auto& [id, task] : view.tasks()) {
    if (auto plan = load::plan_index(task.prompt))
      by_plan[*plan] = &task;
  }
  for (const load::TaskPlan& plan : run.plans()) {
    const auto seen = by_plan.find(plan.index);
    const bool removed = plan.action == load::PageAction::remove;
    if (seen == by_plan.end()) {
      if (!removed)
        checks.fail("task " + std::to_string(plan.index) + " is missing without a delete");
      continue;
    }
    if (removed) {
      checks.fail("task " + std::to_string(plan.index) + " is still there after its delete");
      continue;
    }
    // cancel_sent tells a cancel that went out from one that was merely planned, since only the
    // former excuses the status "cancelled".
    if (auto why = load::outcome_mismatch(plan, *seen->second, run.cancel_sent(plan.index))) {
      checks.fail("task " + std::to_string(plan.index) + " (" + seen->second->status + ", " +
                  seen->second->error.value_or("no error") + "): " + *why);
    }
  }
}

// One request per run, none for tasks that never ran, and only the configured keys.
std::size_t check_requests(const load::LoadRun& run, const test::FakeService& fake,
                           const std::vector<std::string>& keys, int time_limit_ms,
                           double& ideal_slot_ms, Checks& checks) {
  const auto requests = fake.requests();
  std::map<std::size_t, int> per_plan;
  std::size_t start_checks = 0;
  for (const auto& request : requests) {
    const auto key = request.header("x-goog-api-key");
    if (!key || std::find(keys.begin(), keys.end(), *key) == keys.end())
      checks.fail("a request carried another key: " + key.value_or("(none)"));
    const std::string prompt = prompt_of_request(request);
    // Tasks of the slots check are counted apart: they belong to no plan and must not add to the
    // ideal time.
    if (run.start_check_prompts().contains(prompt)) {
      ++start_checks;
      continue;
    }
    const auto plan = load::plan_index(prompt);
    // plan_index only parses digits, so the bound is tested before the index is used on
    // run.plans().
    if (!plan || *plan >= run.plans().size()) {
      checks.fail("the fake received a request no task made: " + prompt.substr(0, 60));
      continue;
    }
    ++per_plan[*plan];
    // Sums the slot time the fake's answers need. With a time limit of 1500 ms, answers of 200 and
    // 400 ms and one stall add 200 + 400 + 1500 = 2100 ms. The caller passes the sum in as zero.
    ideal_slot_ms += run.plans()[*plan].service_ms(time_limit_ms);
  }
  for (const load::TaskPlan& plan : run.plans()) {
    const int count = per_plan.contains(plan.index) ? per_plan[plan.index] : 0;
    // A task seen processing must have made one request and any other task none, so a lost request
    // and a repeated one both fail.
    const int want = run.processing_seen(plan.index) ? 1 : 0;
    if (count != want)
      checks.fail("task " + std::to_string(plan.index) + " made " + std::to_string(count) +
                  " service requests, expected " + std::to_string(want));
  }
  if (start_checks != run.start_check_prompts().size())
    checks.fail("the tasks added after the load made " + std::to_string(start_checks) +
                " requests");
  return requests.size();
}

// Restarted on the same corvid.db, the server lists exactly the tasks the pages last saw.
void check_store_matches(const load::LoadRun& run, std::uint16_t port, Checks& checks) {
  auto page = test::WsClient::connect(port);
  auto greeting = page.read_greeting();
  const auto total = greeting.task_list.at("total").as_int64();
  std::vector<load::SeenTask> listed;
  json::object list = greeting.task_list;
  // The greeting already brought page 1, so requests start with 2. The loop ends at the first
  // empty page: with tasks on three pages it asks for 2, 3 and 4 and stops at 4; with an empty
  // store it asks for nothing.
  for (std::uint32_t number = 1;; ++number) {
    if (number > 1) {
      page.send_json({{"type", "get_task_list"}, {"page", number}});
      list = page.read_until("task_list", 30s);
    }
    const auto& tasks = list.at("tasks").as_array();
    if (tasks.empty())
      break;
    for (const auto& task : tasks) {
      if (auto seen = load::seen_task_from_json(task.as_object()))
        listed.push_back(std::move(*seen));
    }
  }
  std::map<std::string, load::SeenTask> expected = run.view(0).tasks();
  // The sizes reveal lost tasks; the loop below goes through the listed ones and would not notice
  // a task that is absent.
  if (static_cast<std::size_t>(total) != expected.size() || listed.size() != expected.size()) {
    checks.fail("after the restart the store lists " + std::to_string(listed.size()) +
                " tasks (total " + std::to_string(total) + "), the pages last saw " +
                std::to_string(expected.size()));
  }
  std::size_t differing = 0;
  for (const auto& task : listed) {
    auto want = expected.find(task.id);
    if (want == expected.end()) {
      checks.fail("after the restart a task appears that the pages saw deleted: " + task.id);
      continue;
    }
    load::SeenTask seen = want->second;
    seen.image_prefix.clear();  // lists carry has_image, never the image
    // The counter moves only when a task differs, because && stops early. With 12 differing tasks
    // the first 10 are described, and the line after the loop gives the total of 12.
    if (!(seen == task) && differing++ < 10) {
      checks.fail("after the restart task " + task.id + " is " + task.status + "/" +
                  std::to_string(task.progress) + "/" + task.error.value_or("-") +
                  (task.ref_images ? "/refs" : "/no refs") + ", the pages last saw " + seen.status +
                  "/" + std::to_string(seen.progress) + "/" + seen.error.value_or("-") +
                  (seen.ref_images ? "/refs" : "/no refs"));
    }
  }
  if (differing > 10)
    checks.fail(std::to_string(differing) + " tasks differ after the restart in all");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::mt19937_64 random(options.seed);
  const std::string first_key = "corvid-load-first-" + random_hex(random);
  const std::string second_key = "corvid-load-second-" + random_hex(random);
  Checks checks;

  // Declared before the servers and so destroyed after them; the restarted server needs the same
  // directory.
  test::TempDir dir;
  auto fake = test::FakeService::start();
  const std::vector<std::string> args = {
      "-c", std::to_string(options.limit), "-key", first_key, "-url", fake.endpoint_url()};
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVID_REQUEST_TIMEOUT_MS", std::to_string(options.time_limit_ms)}};
  auto server = test::start_server(dir.path(), args, env);

  load::RunSettings settings;
  settings.pages = options.pages;
  settings.senders = options.senders;
  settings.limit = options.limit;
  settings.time_limit_ms = options.time_limit_ms;
  // 30 s plus 150 ms a task: 100 tasks get 45,000 ms, 1,000 tasks get 180,000 ms.
  settings.budget_ms = static_cast<int>(30000 + options.tasks * 150);
  settings.first_key = first_key;
  settings.second_key = second_key;
  auto plans = load::make_plans(options.tasks, options.seed, options.pages, options.senders,
                                options.time_limit_ms);

  asio::io_context io;
  load::LoadRun run(io, server.port, settings, plans);
  bool live_part_ended = false;
  // The handler gets a null pointer after a normal end. It sets the flag in either case, so an
  // exception is reported as such and not as a timeout too.
  asio::co_spawn(io, run.run(), [&](std::exception_ptr error) {
    live_part_ended = true;
    if (error)
      checks.fail("the live part threw");
  });
  // Runs the pages on this thread and returns early once no work is left. The extra minute comes
  // on top of the budget for the planned tasks; with 100 tasks a live part that hangs is given up
  // after 105 s.
  io.run_for(std::chrono::milliseconds(settings.budget_ms) + 60s);
  if (!live_part_ended)
    checks.fail("the live part did not end in time");
  checks.add(run.failures());

  if (run.key_leaks() != 0)
    checks.fail("the service key appeared in " + std::to_string(run.key_leaks()) + " frames");
  check_outcomes(run, checks);

  double ideal_slot_ms = 0;
  const std::size_t requests = check_requests(run, fake, {first_key, second_key},
                                              options.time_limit_ms, ideal_slot_ms, checks);

  // A page that connects now is greeted with the final statistics and the masked new key.
  {
    auto page = test::WsClient::connect(server.port);
    auto greeting = page.read_greeting(10s);
    std::int64_t completed = 0;
    for (const auto& [id, task] : run.view(0).tasks())
      completed += task.status == "completed";
    if (greeting.stats.at("total_completed").as_int64() != completed)
      checks.fail("stats count " + std::to_string(greeting.stats.at("total_completed").as_int64()) +
                  " completed tasks, the pages saw " + std::to_string(completed));
    // The second key is expected because a page set it during the run; a key ending in 9f3c must
    // read "****9f3c".
    if (greeting.config.at("api_key").as_string() != load::masked(second_key))
      checks.fail("a new page is shown the key as " +
                  std::string(greeting.config.at("api_key").as_string()));
  }

  // Read while the process still exists, since its peak figure goes away with it.
  const std::uint64_t peak_kb = test::memory_figure(server.process.pid(), "VmHWM") / 1024;
  if (!server.process.running())
    checks.fail("the server ended during the run");
  // The first server is stopped before its database is examined and before the second one starts
  // in the same directory.
  server.process.kill();
  const std::string server_errors = server.process.output(test::Stream::err);
  const std::string integrity = test::integrity_check(dir / "corvid.db");
  if (integrity != "ok")
    checks.fail("integrity_check after the run: " + integrity);
  auto restarted = test::start_server(dir.path(), args, env);
  check_store_matches(run, restarted.port, checks);
  restarted.process.kill();

  const double seconds = run.load_seconds();
  // The time the answers would take if they kept every slot busy: 24,000 ms over 20 slots is 1.2
  // s. Against a measured 1.5 s the ratio printed below is 0.80.
  const double ideal_seconds = ideal_slot_ms / 1000.0 / static_cast<double>(options.limit);
  std::printf(
      "load run: %zu pages, %zu tasks from %zu pages, limit %llu, time limit %d ms, "
      "seed %llu\n",
      options.pages, options.tasks, std::min(options.senders, options.pages),
      static_cast<unsigned long long>(options.limit), options.time_limit_ms,
      static_cast<unsigned long long>(options.seed));
  std::printf("  throughput: %.1f tasks/s (%zu tasks final in %.2f s); %zu service requests\n",
              seconds > 0 ? options.tasks / seconds : 0.0, options.tasks, seconds, requests);
  std::printf(
      "  reference: the fake's own answer times fill the %llu slots for %.2f s; "
      "ratio %.2f (1.00 = no time lost in the server)\n",
      static_cast<unsigned long long>(options.limit), ideal_seconds,
      seconds > 0 ? ideal_seconds / seconds : 0.0);
  std::printf("  broadcast delay, delete_prompt sent -> prompt_deleted at each page: %s\n",
              load::describe(run.probe_delays()).c_str());
  std::printf("  fan-out spread, arrival at a page - first arrival of the same broadcast: %s\n",
              load::describe(run.fan_out_spread()).c_str());
  std::printf(
      "  frames received: %zu (%.1f MB); frames with the key: %zu; updates after a "
      "delete: %zu\n",
      run.frames(), static_cast<double>(run.frame_bytes()) / 1e6, run.key_leaks(),
      run.view(0).updates_after_delete());
  std::printf("  slots check: %llu new tasks all processing %.1f ms after they were sent\n",
              static_cast<unsigned long long>(options.limit), run.start_check_ms());
  std::printf("  peak resident memory of the server (VmHWM): %.1f MB\n", peak_kb / 1024.0);
  // Failures follow the figures, so a failed run still reports its measurements.
  for (const auto& failure : checks.failures())
    std::printf("FAIL: %s\n", failure.c_str());
  if (!checks.failures().empty() && !server_errors.empty())
    std::printf("server's standard error:\n%s\n", server_errors.substr(0, 4000).c_str());
  std::printf("%s\n", checks.failures().empty() ? "PASS" : "FAILED");
  return checks.failures().empty() ? 0 : 1;
}
