#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace corvid {

// The search of the task history: which prompts a query finds and which statuses a status
// filter lets through. The page applies the same rule to the tasks it holds
// (web/src/logic/search.ts, built from the same generated table), so a task the page shows
// under a filter is one the server would list.
//
// Text is compared in its folded form: full Unicode case folding ("ß" and "SS" fold to "ss",
// "Σ" and "ς" to "σ") with the full-width Latin letters and digits folded to ASCII ("Ｆｏｘ"
// to "fox"). The tables are generated (scripts/text_fold_table.py). Bytes that are not valid
// UTF-8 are kept unchanged.
std::string fold_for_search(std::string_view text);

// A query: its words split at Unicode white space, each folded. A prompt matches when every
// word occurs in it (as a substring of its folded form, so Chinese, written without spaces,
// matches anywhere); a query with no words matches every prompt.
class PromptQuery {
 public:
  explicit PromptQuery(std::string_view query);

  bool matches(std::string_view prompt) const;
  // `folded_prompt` is fold_for_search(prompt), computed once and kept by the caller.
  bool matches_folded(std::string_view folded_prompt) const;
  bool empty() const { return words_.empty(); }
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

// The status filter of a task list: "completed", "failed", or "active" (queued or
// processing).
enum class TaskStatusFilter : std::uint8_t { completed, failed, active };

std::optional<TaskStatusFilter> status_filter_from_text(std::string_view text);
std::string_view to_text(TaskStatusFilter filter);
bool accepts(TaskStatusFilter filter, TaskStatus status);

}  // namespace corvid
