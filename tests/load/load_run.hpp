#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "load/figures.hpp"
#include "load/page_fleet.hpp"
#include "load/task_plan.hpp"
#include "load/task_view.hpp"

// The live part of a load run against one running server: pages connect and are greeted,
// several of them add the planned tasks while others cancel and delete some, one page probes
// the delay of broadcasts, one changes the service key halfway; then a burst of `limit` slow
// tasks shows that every concurrency slot came back. Everything the pages receive is kept
// for the checks (load_suite.cpp).
namespace corvid::load {

struct RunSettings {
  std::size_t pages = 10;
  std::size_t senders = 5;
  std::uint64_t limit = 20;
  int time_limit_ms = 1500;
  int budget_ms = 60000;   // for the planned tasks to reach their final states
  std::string first_key;   // the key the server started with
  std::string second_key;  // set by a page halfway through
};

class LoadRun {
 public:
  LoadRun(boost::asio::io_context& io, std::uint16_t port, RunSettings settings,
          std::vector<TaskPlan> plans);

  // The whole live part; failures go to failures(). Ends with every page closed.
  boost::asio::awaitable<void> run();

  const std::vector<std::string>& failures() const { return failures_; }
  const std::vector<TaskPlan>& plans() const { return plans_; }
  const TaskView& view(std::size_t page) const { return views_.at(page); }
  bool cancel_sent(std::size_t plan) const { return cancel_sent_.contains(plan); }
  bool processing_seen(std::size_t plan) const { return processing_seen_.contains(plan); }
  const std::set<std::string>& start_check_prompts() const { return start_check_prompts_; }

  // Figures.
  double load_seconds() const;  // first add_task sent until the last planned task was final
  DelaySummary probe_delays() const { return summarize(probe_delays_ms_); }
  DelaySummary fan_out_spread() const;
  std::size_t frames() const { return frames_; }
  std::uint64_t frame_bytes() const { return frame_bytes_; }
  std::size_t key_leaks() const { return key_leaks_; }
  double start_check_ms() const { return start_check_ms_; }

 private:
  struct Stamp {
    std::size_t hash;
    Clock::time_point at;
  };

  void on_frame(std::size_t page, std::string_view frame, Clock::time_point at);
  void on_first_page(const boost::json::object& message, Clock::time_point at);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Polls `done` every few milliseconds; false when `timeout` passes first.
  template <class Done>
  boost::asio::awaitable<bool> wait_for(Done done, std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> send_tasks(std::size_t sender);
  boost::asio::awaitable<void> probe();
  boost::asio::awaitable<void> act_on(std::size_t plan, std::string task_id);
  boost::asio::awaitable<void> check_slots_come_back();
  void check_pages_agree();
  void fail(std::string text);

  boost::asio::io_context& io_;
  RunSettings settings_;
  std::vector<TaskPlan> plans_;
  PageFleet fleet_;
  std::vector<TaskView> views_;
  std::vector<std::vector<Stamp>> stamps_;  // broadcast frames, per page, in arrival order
  std::vector<int> greeting_left_;
  std::vector<std::string> failures_;
  std::set<std::string> secret_parts_;

  Clock::time_point load_start_{};
  Clock::time_point last_final_{};
  std::unordered_map<std::string, std::size_t> plan_of_task_;
  std::map<std::size_t, std::string> task_of_plan_;
  std::set<std::size_t> finished_set_;
  std::size_t finished_plans_ = 0;
  std::set<std::size_t> cancel_sent_;
  std::set<std::size_t> processing_seen_;
  bool key_changed_ = false;
  std::string expected_mask_;

  bool probing_ = false;
  std::size_t probes_sent_ = 0;
  std::string probe_pending_;  // the probe sent and not yet back at the probe page
  std::unordered_map<std::string, Clock::time_point> probe_sent_at_;
  std::vector<double> probe_delays_ms_;

  std::set<std::string> start_check_prompts_;
  std::map<std::string, std::string> start_check_status_;  // by task id
  double start_check_ms_ = 0;

  std::size_t frames_ = 0;
  std::uint64_t frame_bytes_ = 0;
  std::size_t key_leaks_ = 0;
};

// "****" and the last four characters, as pages must see a key longer than eight.
std::string masked(const std::string& key);

}  // namespace corvid::load
