/*
 * Drives one load run against a server: a fleet of pages connects, some pages send the planned
 * tasks, and incoming frames are checked as they arrive. Frames enter through on_frame, which
 * checks the greeting, records later broadcasts per page and hands those of page 0 to
 * on_first_page, where planned tasks are matched with their ids and follow-up actions start. The
 * coroutines started by run share this state and learn of progress by polling it through wait_for.
 * Problems are mostly collected as failure texts, so the run can go on, and the delay figures are
 * meaningful once run has finished.
 */
#include "load/load_run.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <functional>

// GCC 12 reports a mismatched operator delete on Asio's coroutine frames (its own allocator
// pairs them correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvid::load {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::string text_of(const json::object& object, std::string_view key) {
  if (const json::value* value = object.if_contains(key)) {
    if (const json::string* text = value->if_string())
      return std::string(*text);
  }
  return {};
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

// Keys must be longer than four characters: with fewer, substr throws here, and with exactly four
// the constructor would collect an empty secret part, which find reports in every frame.
std::string masked(const std::string& key) {
  return "****" + key.substr(key.size() - 4);
}

// The initialisers after the move read the member settings_, not the emptied parameter, so
// settings_ has to be declared before them. The fleet's callback captures this, so the object must
// stay at its address while frames can arrive.
LoadRun::LoadRun(asio::io_context& io, std::uint16_t port, RunSettings settings,
                 std::vector<TaskPlan> plans)
    : io_(io),
      settings_(std::move(settings)),
      plans_(std::move(plans)),
      fleet_(io, port,
             [this](std::size_t page, std::string_view frame, Clock::time_point at) {
               on_frame(page, frame, at);
             }),
      views_(settings_.pages),
      stamps_(settings_.pages),
      greeting_left_(settings_.pages, 3),
      expected_mask_(masked(settings_.first_key)) {
  // The masked form shows the last four characters; everything before them is secret.
  for (const auto& key : {settings_.first_key, settings_.second_key})
    secret_parts_.insert(key.substr(0, key.size() - 4));
}

void LoadRun::fail(std::string text) {
  // Later texts are dropped, so a problem repeated on every frame cannot grow the list without
  // bound.
  if (failures_.size() < 200)
    failures_.push_back(std::move(text));
}

asio::awaitable<void> LoadRun::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(io_, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class Done>
asio::awaitable<bool> LoadRun::wait_for(Done done, std::chrono::milliseconds timeout) {
  // Polls every 5 ms. The condition is tested before the deadline, so it is tried at least once,
  // and one that became true during the last sleep still counts as met.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline)
      co_return false;
    co_await sleep(5ms);
  }
  co_return true;
}

void LoadRun::on_frame(std::size_t page, std::string_view frame, Clock::time_point at) {
  ++frames_;
  frame_bytes_ += frame.size();
  // Searched before parsing, so greetings and frames that are not JSON are covered too. Both keys
  // are looked for throughout the run, including the second one before it is set.
  for (const auto& secret : secret_parts_) {
    if (frame.find(secret) != std::string_view::npos)
      ++key_leaks_;
  }
  boost::system::error_code error;
  json::value parsed = json::parse(frame, error);
  if (error || !parsed.is_object()) {
    fail("page " + std::to_string(page) + " received a frame that is not a JSON object");
    return;
  }
  const json::object& message = parsed.as_object();
  const std::string type = text_of(message, "type");

  // Greeting frames are neither stamped nor applied to the view, so the later comparison between
  // pages covers only what follows the greeting.
  if (greeting_left_[page] > 0) {
    static constexpr std::string_view kGreeting[] = {"task_list", "config", "stats"};
    // With 3 left the index is 0 and a task_list is due, with 2 left the config, with 1 left the
    // stats. A wrong type still uses up its place.
    const std::string_view want = kGreeting[3 - greeting_left_[page]];
    if (type != want)
      fail("greeting of page " + std::to_string(page) + ": " + type + " in place of " +
           std::string(want));
    if (type == "config" && text_of(message, "api_key") != expected_mask_)
      fail("greeting config shows the key as \"" + text_of(message, "api_key") + "\"");
    --greeting_left_[page];
    return;
  }

  // The hash stands in for the frame's text when pages are compared, and the arrival time feeds
  // fan_out_spread.
  stamps_[page].push_back({std::hash<std::string_view>{}(frame), at});
  views_[page].apply(message);
  if (type == "prompt_deleted") {
    if (auto sent = probe_sent_at_.find(text_of(message, "prompt_id"));
        sent != probe_sent_at_.end()) {
      probe_delays_ms_.push_back(milliseconds(at - sent->second));
      // Each page's receipt adds a delay sample, but only the probing page's own receipt of the
      // current probe lets probe() send the next one.
      if (page == settings_.pages - 1 && sent->first == probe_pending_)
        probe_pending_.clear();
    }
  } else if (type == "config") {
    // The run changes the key once, so a config after the greeting must already show the second
    // key's mask.
    if (text_of(message, "api_key") != masked(settings_.second_key))
      fail("config broadcast shows the key as \"" + text_of(message, "api_key") + "\"");
  }
  if (page == 0)
    on_first_page(message, at);
}

// Page 0 steers the run: it learns the ids of the planned tasks and reacts to them.
void LoadRun::on_first_page(const json::object& message, Clock::time_point at) {
  const std::string type = text_of(message, "type");
  const json::value* task_value = message.if_contains("task");
  const json::object* task =
      task_value != nullptr && task_value->is_object() ? &task_value->as_object() : nullptr;
  std::string id = task != nullptr ? text_of(*task, "id") : text_of(message, "task_id");
  const std::string status = task != nullptr ? text_of(*task, "status") : std::string();

  if (type == "task_added" && task != nullptr) {
    const std::string prompt = text_of(*task, "prompt");
    // Tasks of the check after the load are told apart by prompt, since their ids are not known
    // until now. They stay out of the plan maps and so do not count as finished plans.
    if (start_check_prompts_.contains(prompt)) {
      start_check_status_[id] = status;
      return;
    }
    const auto plan = plan_index(prompt);
    if (!plan || *plan >= plans_.size()) {
      fail("a task_added that no page asked for: " + prompt);
      return;
    }
    plan_of_task_[id] = *plan;
    task_of_plan_[*plan] = id;
    if (plans_[*plan].action != PageAction::none)
      asio::co_spawn(io_, act_on(*plan, id), asio::detached);
    // Changes the key once, in the middle of the load: with 9 plans the fifth added task triggers
    // it, as 5 * 2 >= 9. The sender is page 1, or page 0 when there is no other.
    if (!key_changed_ && task_of_plan_.size() * 2 >= plans_.size()) {
      key_changed_ = true;
      fleet_.send(1 % settings_.pages,
                  json::serialize(
                      json::object{{"type", "update_config"}, {"api_key", settings_.second_key}}));
    }
    return;
  }
  if (auto check = start_check_status_.find(id); check != start_check_status_.end()) {
    if (type != "task_updated")
      return;
    // Stored before the count below, so the task that just ended is itself counted as started.
    check->second = status;
    if (is_final_status(status)) {
      // With a limit of 4 and one slot lost, three tasks run while the fourth stays queued. When
      // the first of them ends, started is 3, below 4, and the loss is reported.
      const auto started =
          std::count_if(start_check_status_.begin(), start_check_status_.end(),
                        [](const auto& entry) { return entry.second != "queued"; });
      if (static_cast<std::uint64_t>(started) < settings_.limit)
        fail("a slow task ended before all " + std::to_string(settings_.limit) +
             " had started: concurrency slots were lost");
    }
    return;
  }
  const auto plan = plan_of_task_.find(id);
  if (plan == plan_of_task_.end())
    return;
  if (type == "task_updated" && status == "processing")
    processing_seen_.insert(plan->second);
  const bool finished =
      type == "task_deleted" || (type == "task_updated" && is_final_status(status));
  // A plan is finished at its first final state or its deletion.
  if (finished && finished_set_.insert(plan->second).second) {
    // The set admits a plan once, so a task that completes and is deleted afterwards counts once.
    // The run waits for this counter to equal the number of plans, which double counting could
    // overshoot.
    ++finished_plans_;
    last_final_ = at;
  }
}

// The id is taken by value because this coroutine is detached and outlives the handler that
// started it.
asio::awaitable<void> LoadRun::act_on(std::size_t plan, std::string task_id) {
  co_await sleep(std::chrono::milliseconds(plans_[plan].action_delay_ms));
  const bool cancel = plans_[plan].action == PageAction::cancel;
  if (cancel)
    cancel_sent_.insert(plan);
  fleet_.send(plans_[plan].actor_page,
              json::serialize(json::object{{"type", cancel ? "cancel_task" : "delete_task"},
                                           {"task_id", task_id}}));
}

asio::awaitable<void> LoadRun::send_tasks(std::size_t sender) {
  for (const TaskPlan& plan : plans_) {
    // Only pages below the smaller of senders and pages get this coroutine, so a plan with a
    // higher sender_page is never sent and the run would use up its time budget.
    if (plan.sender_page != sender)
      continue;
    fleet_.send(sender, json::serialize(plan.add_task));
    co_await sleep(1ms);
  }
}

asio::awaitable<void> LoadRun::probe() {
  const std::size_t page = settings_.pages - 1;
  // One probe at a time: a probe sent before the last one was handled would wait behind it
  // in its own session and measure that wait.
  while (probing_) {
    std::string id = "probe-" + std::to_string(probes_sent_++);
    // Time and pending id are recorded before sending, so that the answer finds both in on_frame.
    probe_sent_at_[id] = Clock::now();
    probe_pending_ = id;
    fleet_.send(page, json::serialize(json::object{{"type", "delete_prompt"}, {"prompt_id", id}}));
    if (!co_await wait_for([&] { return probe_pending_.empty(); }, 60s)) {
      fail("a probe got no answer within 60 s");
      co_return;
    }
    co_await sleep(20ms);
  }
}

asio::awaitable<void> LoadRun::check_slots_come_back() {
  // A time_limit_ms of 2000 gives tasks of 1000 ms, up to 4000 ms for all to start and up to 10000
  // ms more for all to complete.
  const int delay_ms = settings_.time_limit_ms / 2;
  for (std::uint64_t i = 0; i < settings_.limit; ++i) {
    std::string prompt =
        "start check " + std::to_string(i) + " [[fake:delay_ms=" + std::to_string(delay_ms) + "]]";
    start_check_prompts_.insert(prompt);
    fleet_.send(
        0,
        json::serialize(json::object{
            {"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "1k"}}));
  }
  const auto sent = Clock::now();
  const auto all_started = [&] {
    // The size test matters: all_of is true for an empty map, so the wait would otherwise end
    // before any task was added.
    return start_check_status_.size() == settings_.limit &&
           std::all_of(start_check_status_.begin(), start_check_status_.end(),
                       [](const auto& entry) { return entry.second != "queued"; });
  };
  // This wait alone would miss a single lost slot, because the queued task starts once another
  // ends, well inside four delays. The check in on_first_page catches that case.
  if (!co_await wait_for(all_started, std::chrono::milliseconds(delay_ms * 4))) {
    const auto started = std::count_if(start_check_status_.begin(), start_check_status_.end(),
                                       [](const auto& entry) { return entry.second != "queued"; });
    fail("after the load only " + std::to_string(started) + " of " +
         std::to_string(settings_.limit) + " new tasks started: concurrency slots were lost");
    co_return;
  }
  start_check_ms_ = milliseconds(Clock::now() - sent);
  const auto all_completed = [&] {
    return std::all_of(start_check_status_.begin(), start_check_status_.end(),
                       [](const auto& entry) { return entry.second == "completed"; });
  };
  if (!co_await wait_for(all_completed, std::chrono::milliseconds(delay_ms * 10)))
    fail("the tasks added after the load did not all complete");
}

void LoadRun::check_pages_agree() {
  // Page 0 is the reference: its own anomalies are reported, and the other pages are held to its
  // tasks and its sequence of broadcasts.
  for (const auto& anomaly : views_[0].anomalies())
    fail("page 0: " + anomaly);
  for (std::size_t page = 1; page < views_.size(); ++page) {
    if (views_[page].tasks() != views_[0].tasks())
      fail("page " + std::to_string(page) + " ends with other tasks than page 0");
    const auto& mine = stamps_[page];
    const auto& first = stamps_[0];
    // Equal sizes are established first, which keeps the index valid for both lists in the loop.
    bool same = mine.size() == first.size();
    for (std::size_t i = 0; same && i < mine.size(); ++i)
      same = mine[i].hash == first[i].hash;
    if (!same)
      fail("page " + std::to_string(page) + " received other broadcasts, or in another order, " +
           "than page 0 (" + std::to_string(mine.size()) + " against " +
           std::to_string(first.size()) + ")");
  }
}

asio::awaitable<void> LoadRun::run() {
  try {
    co_await fleet_.connect(settings_.pages);
  } catch (const std::exception& error) {
    fail(error.what());
    fleet_.close_all();
    co_return;
  }
  const auto greeted = [&] {
    return std::all_of(greeting_left_.begin(), greeting_left_.end(),
                       [](int left) { return left == 0; });
  };
  if (!co_await wait_for(greeted, 10s)) {
    fail("not every page was greeted");
    fleet_.close_all();
    co_return;
  }
  // A greeted page is subscribed: it was subscribed with its greeting's snapshot.

  load_start_ = Clock::now();
  // Set before the spawn, since probe() ends at once when it finds the flag false.
  probing_ = true;
  asio::co_spawn(io_, probe(), asio::detached);
  for (std::size_t sender = 0; sender < std::min(settings_.senders, settings_.pages); ++sender)
    asio::co_spawn(io_, send_tasks(sender), asio::detached);

  const bool done = co_await wait_for([&] { return finished_plans_ == plans_.size(); },
                                      std::chrono::milliseconds(settings_.budget_ms));
  // Stops new probes before the slot check; one already sent may still be waiting for its answer.
  probing_ = false;
  if (!done) {
    fail("only " + std::to_string(finished_plans_) + " of " + std::to_string(plans_.size()) +
         " tasks reached a final state in time (" + std::to_string(task_of_plan_.size()) +
         " were added)");
  } else {
    co_await check_slots_come_back();
  }
  // Messages still on their way (the last probe, stats) arrive at every page.
  (void)co_await wait_for([&] { return probe_pending_.empty(); }, 60s);
  co_await sleep(300ms);
  for (std::size_t page = 0; page < settings_.pages; ++page) {
    // Asked before close_all, so that connections closed on purpose are not reported.
    if (fleet_.ended(page))
      fail("the connection of page " + std::to_string(page) + " ended: " + fleet_.end_reason(page));
  }
  check_pages_agree();
  fleet_.close_all();
}

// Runs from the end of the greetings to the last plan's finish. The slot check is left out, as its
// tasks never move last_final_.
double LoadRun::load_seconds() const {
  return std::chrono::duration<double>(last_final_ - load_start_).count();
}

DelaySummary LoadRun::fan_out_spread() const {
  // Pages may have received different numbers of broadcasts, so only positions that all of them
  // reached are compared.
  std::size_t common = stamps_[0].size();
  for (const auto& page : stamps_)
    common = std::min(common, page.size());
  std::vector<double> spread;
  spread.reserve(common * stamps_.size());
  // Position i is taken to be the same broadcast on every page, which check_pages_agree verifies.
  // Arrivals at 10, 12 and 15 ms give samples of 0, 2 and 5 ms, so the earliest page contributes a
  // zero.
  for (std::size_t i = 0; i < common; ++i) {
    Clock::time_point first = stamps_[0][i].at;
    for (const auto& page : stamps_)
      first = std::min(first, page[i].at);
    for (const auto& page : stamps_)
      spread.push_back(milliseconds(page[i].at - first));
  }
  return summarize(std::move(spread));
}

}  // namespace corvid::load
