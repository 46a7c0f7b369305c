#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "core/text_search.hpp"

namespace corvid {

// The folded prompts of the registry's tasks, end to end in creation order in one buffer, for
// the history search.
//
// A search over 100,000 tasks must answer within milliseconds: scanning one contiguous buffer
// with memmem for the query's longest word reads memory in order, where visiting every task's
// own strings would miss the cache once per task (bench/search.cpp). Only the prompts holding
// that word are then checked for the other words. Entries are separated by a line feed, and
// words never hold white space, so no match runs from one prompt into the next.
//
// Memory: the folded copy of every prompt (about the prompts' own size). A removed task's
// bytes stay until they outweigh the live ones; then the buffer is rebuilt without them.
//
// Not thread-safe: the registry keeps it under its lock. Each entry refers to its task by
// pointer, which stays valid while the task is in the registry's map; remove() is called
// before the task goes.
class PromptCorpus {
 public:
  void reserve(std::size_t tasks, std::size_t bytes);
  // Adds the newest task; `folded_prompt` is fold_for_search(task.prompt).
  void append(const Task& task, std::string_view folded_prompt);
  // Forgets the task's entries (nothing when it has none).
  void remove(const Task& task);

  // Calls `visit(const Task&)` for every task whose prompt matches `query`, newest first,
  // until `visit` returns false.
  template <class Visit>
  void visit_matches_newest_first(const PromptQuery& query, Visit&& visit) const {
    if (query.empty()) {
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!visit(*it->task))
          return;
      }
      return;
    }
    const std::vector<std::size_t> found = matching_entries(query);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (!visit(*entries_[*it].task))
        return;
    }
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t buffer_bytes() const { return text_.size(); }

 private:
  struct Entry {
    const Task* task;
    std::size_t offset;  // of the folded prompt in text_
    std::size_t length;
  };
  // Indices of the matching entries, oldest first.
  std::vector<std::size_t> matching_entries(const PromptQuery& query) const;
  void compact();

  std::string text_;
  std::vector<Entry> entries_;  // in creation order, so also in order of offset
  std::size_t dead_bytes_ = 0;
};

}  // namespace corvid
