/*
 * Makes the repeatable mix of tasks for a load run and judges how each ended. make_plans draws an
 * answer, a delay and a page action for each task from one seeded engine; prompt() writes the
 * plan's index and its orders for the fake service into the prompt text. Later plan_index recovers
 * the index from a prompt, and outcome_mismatch compares the task a page saw with its plan.
 */
#include "load/task_plan.hpp"

#include <charconv>
#include <random>

namespace corvid::load {

namespace json = boost::json;

namespace {

// Written by prompt() and matched by plan_index; one text for both keeps tasks and plans linked.
constexpr std::string_view kTag = "load task ";

struct StatusCase {
  int status;
  std::string_view reason;
};
// make_plans picks from this table and outcome_mismatch quotes the reason in the expected error,
// so a new entry needs the exact reason the server reports.
constexpr StatusCase kStatuses[] = {
    {400, "Bad Request"}, {401, "Unauthorized"},        {403, "Forbidden"},
    {404, "Not Found"},   {429, "Too Many Requests"},   {500, "Internal Server Error"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"},
};

std::string_view reason_of(int status) {
  for (const auto& c : kStatuses) {
    if (c.status == status)
      return c.reason;
  }
  return "<unknown status code>";
}

std::string directive(const TaskPlan& plan) {
  const std::string delay = "delay_ms=" + std::to_string(plan.delay_ms);
  switch (plan.answer) {
    case Answer::image:
      return delay;
    case Answer::text:
      return delay + "; parts=text:load answer " + std::to_string(plan.index);
    case Answer::status_error:
      return delay + "; status=" + std::to_string(plan.status);
    case Answer::stall_body:
      return "stall_ms=" + std::to_string(plan.delay_ms);
    case Answer::stall_status:
      return delay;
    case Answer::drop_before:
      return delay + "; drop=before_status";
    case Answer::drop_mid_body:
      return delay + "; drop=mid_body";
  }
  return delay;
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix) && text->size() > prefix.size();
}

}  // namespace

// Plan 7 with status 429 and a delay of 120 ms reads "load task 7 [[fake:delay_ms=120;
// status=429]]".
std::string TaskPlan::prompt() const {
  return std::string(kTag) + std::to_string(index) + " [[fake:" + directive(*this) + "]]";
}

// The time the answer should hold a slot: with a limit of 1500 ms, a delay of 400 counts 400 and a
// stall counts 1500.
int TaskPlan::service_ms(int time_limit_ms) const {
  switch (answer) {
    case Answer::stall_body:
    case Answer::stall_status:
      return time_limit_ms;
    default:
      return std::min(delay_ms, time_limit_ms);
  }
}

std::vector<TaskPlan> make_plans(std::size_t count, std::uint64_t seed, std::size_t pages,
                                 std::size_t senders, int time_limit_ms, const PlanMix& mix) {
  // Each draw moves this one engine on, so adding, dropping or reordering draws changes later
  // plans for the same seed.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> delay(mix.min_delay_ms, mix.max_delay_ms);
  std::uniform_int_distribution<std::size_t> status_pick(0, std::size(kStatuses) - 1);
  std::uniform_int_distribution<std::size_t> page_pick(0, pages - 1);
  const std::string_view resolutions[] = {"1k", "2k", "4k"};
  const std::optional<std::string_view> aspects[] = {std::nullopt, "1:1", "16:9", "auto"};

  std::vector<TaskPlan> plans(count);
  for (std::size_t i = 0; i < count; ++i) {
    TaskPlan& plan = plans[i];
    plan.index = i;
    plan.delay_ms = delay(random);
    const double kind = chance(random);
    // edge grows from share to share. With 0.10 for status errors and 0.05 for stalls, a draw of
    // 0.12 is past 0.10 but below 0.15, so the task stalls. A draw beyond the last edge keeps the
    // answer a new TaskPlan starts with.
    double edge = mix.status_error;
    if (kind < edge) {
      plan.answer = Answer::status_error;
      plan.status = kStatuses[status_pick(random)].status;
    } else if (kind < (edge += mix.stall)) {
      const bool body = chance(random) < 0.5;
      plan.answer = body ? Answer::stall_body : Answer::stall_status;
      plan.delay_ms = time_limit_ms * 2;
    } else if (kind < (edge += mix.drop)) {
      plan.answer = chance(random) < 0.5 ? Answer::drop_before : Answer::drop_mid_body;
    } else if (kind < (edge += mix.text)) {
      plan.answer = Answer::text;
    }
    const double act = chance(random);
    if (act < mix.cancel) {
      plan.action = PageAction::cancel;
    } else if (act < mix.cancel + mix.remove) {
      plan.action = PageAction::remove;
    }
    plan.action_delay_ms = std::uniform_int_distribution<int>(0, 1500)(random);
    plan.sender_page = i % senders;
    plan.actor_page = page_pick(random);

    // prompt() reads the index, answer, status and delay, so they must be settled by now.
    json::object message{
        {"type", "add_task"}, {"prompt", plan.prompt()}, {"resolution", resolutions[i % 3]}};
    const bool edit = chance(random) < 0.2;
    message["mode"] = edit ? "img2img" : "txt2img";
    // The aspect moves on after three tasks while the resolution changes with each, so twelve
    // tasks in a row cover all 12 pairs; tasks 0 to 2 carry no aspect_ratio.
    if (const auto aspect = aspects[(i / 3) % 4])
      message["aspect_ratio"] = *aspect;
    if (edit) {
      json::array refs;
      refs.emplace_back("data:image/png;base64,iVBORw0KGgo" + std::to_string(i) + "AAAA");
      if (i % 2 == 0)
        refs.emplace_back("data:image/jpeg;base64,/9j/4AAQ" + std::to_string(i) + "==");
      message["ref_images"] = std::move(refs);
    }
    plan.add_task = std::move(message);
  }
  return plans;
}

std::optional<std::size_t> plan_index(std::string_view prompt) {
  if (!prompt.starts_with(kTag))
    return std::nullopt;
  prompt.remove_prefix(kTag.size());
  std::size_t index = 0;
  // Reading stops at the first character that is no digit: "load task 42 [[" gives 42. No digits,
  // or a number too large for the type, gives nullopt.
  const auto [end, error] = std::from_chars(prompt.data(), prompt.data() + prompt.size(), index);
  if (error != std::errc{} || end == prompt.data())
    return std::nullopt;
  return index;
}

std::optional<std::string> outcome_mismatch(const TaskPlan& plan, const SeenTask& seen,
                                            bool cancel_sent) {
  // A cancel may win or come too late, so a cancelled task passes whatever its planned answer, and
  // one that ended first is judged by its plan.
  if (seen.status == "cancelled") {
    if (!cancel_sent)
      return "cancelled without a cancel";
    if (seen.error || seen.has_image || seen.response_text)
      return "cancelled with a result";
    return std::nullopt;
  }
  switch (plan.answer) {
    case Answer::image:
      if (seen.status != "completed" || seen.progress != 100 || !seen.has_image ||
          seen.image_prefix != "data:image/webp;base64" || seen.error || seen.response_text) {
        return "expected completed with a WebP image";
      }
      return std::nullopt;
    case Answer::text:
      if (seen.status != "completed" || seen.progress != 100 || seen.has_image || seen.error ||
          seen.response_text != "load answer " + std::to_string(plan.index)) {
        return "expected completed with the text";
      }
      return std::nullopt;
    default:
      break;
  }
  if (seen.status != "failed" || seen.has_image || seen.response_text)
    return "expected failed";
  if (seen.progress < 5 || seen.progress > 75)
    return "failed with progress " + std::to_string(seen.progress);
  switch (plan.answer) {
    case Answer::status_error: {
      const std::string want =
          "API 错误: " + std::to_string(plan.status) + " " + std::string(reason_of(plan.status));
      if (seen.error != want)
        return "expected the error \"" + want + "\"";
      return std::nullopt;
    }
    // Both cases break off while the body is being read, after the status; the two below end
    // before any status arrives, hence the different prefix.
    case Answer::stall_body:
    case Answer::drop_mid_body:
      if (!starts_with(seen.error, "解析响应失败: "))
        return "expected an error starting \"解析响应失败: \"";
      return std::nullopt;
    case Answer::stall_status:
    case Answer::drop_before:
      if (!starts_with(seen.error, "请求失败: "))
        return "expected an error starting \"请求失败: \"";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace corvid::load
