#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "load/task_view.hpp"

// What each task of a load run asks of the fake generation service (through a directive in
// its prompt), what its final state must then be, and what a page does to it meanwhile.
namespace corvid::load {

enum class Answer {
  image,          // an image after a random delay: completed with a WebP data URL
  text,           // a text-only answer: completed with response_text
  status_error,   // a failure status: failed "API 错误: <status> <reason>"
  stall_body,     // headers and half the body, then silence past the time limit
  stall_status,   // nothing at all until past the time limit
  drop_before,    // the connection closed before any answer
  drop_mid_body,  // the connection closed after half the body
};

enum class PageAction { none, cancel, remove };

struct TaskPlan {
  std::size_t index = 0;
  Answer answer = Answer::image;
  int delay_ms = 0;  // before the fake answers (or stalls, or drops)
  int status = 200;
  PageAction action = PageAction::none;
  int action_delay_ms = 0;  // after the page saw the task added
  std::size_t sender_page = 0;
  std::size_t actor_page = 0;
  boost::json::object add_task;  // the add_task message

  std::string prompt() const;
  // How long the task holds its slot at the fake, at most the time limit.
  int service_ms(int time_limit_ms) const;
};

struct PlanMix {
  double status_error = 0.10;
  double stall = 0.05;
  double drop = 0.05;
  double text = 0.05;
  double cancel = 0.06;
  double remove = 0.04;
  int min_delay_ms = 10;
  int max_delay_ms = 300;
};

std::vector<TaskPlan> make_plans(std::size_t count, std::uint64_t seed, std::size_t pages,
                                 std::size_t senders, int time_limit_ms, const PlanMix& mix = {});

// The plan index of a load prompt ("load task 17 [[fake:...]]"); nullopt for other prompts.
std::optional<std::size_t> plan_index(std::string_view prompt);

// Why the final state a page saw does not fit the plan; nullopt when it fits. `cancel_sent`:
// the page sent cancel_task for it (so "cancelled" also fits).
std::optional<std::string> outcome_mismatch(const TaskPlan& plan, const SeenTask& seen,
                                            bool cancel_sent);

}  // namespace corvid::load
