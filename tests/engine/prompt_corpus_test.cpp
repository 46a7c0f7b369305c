#include "engine/prompt_corpus.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace corvid {
namespace {

std::vector<std::string> newest_first(const PromptCorpus& corpus, std::string_view query) {
  std::vector<std::string> prompts;
  corpus.visit_matches_newest_first(PromptQuery(query), [&](const Task& task) {
    prompts.push_back(task.prompt);
    return true;
  });
  return prompts;
}

// The corpus finds what PromptQuery says of each prompt, whatever the lengths of prompts and
// words (matches at the edges of the 16-byte blocks, of prompts, in removed bytes), while
// tasks are added and removed and the buffer is rebuilt.
TEST(PromptCorpus, FindsWhatTheQueryRuleFindsWhileTasksComeAndGo) {
  std::mt19937 random(7);
  const std::string letters = "abcAB狐ß ";
  const auto random_text = [&](std::size_t max_length) {
    std::string text;
    const std::size_t length = random() % (max_length + 1);
    while (text.size() < length) {
      const std::size_t pick = random() % 8;
      text += pick == 5   ? std::string("狐")
              : pick == 6 ? std::string("ß")
                          : letters.substr(pick, 1);
    }
    return text;
  };
  std::deque<Task> tasks;  // stable addresses
  PromptCorpus corpus;
  std::vector<const Task*> live;
  for (int round = 0; round < 400; ++round) {
    // Mostly adds, then mostly removals, so the buffer is rebuilt on the way.
    if (live.empty() || (round < 200) == (random() % 3 != 0)) {
      Task& task = tasks.emplace_back();
      task.prompt = random_text(40);
      corpus.append(task, fold_for_search(task.prompt));
      live.push_back(&task);
    } else {
      const std::size_t gone = random() % live.size();
      corpus.remove(*live[gone]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    const std::string query = random_text(6);
    std::vector<std::string> expected;
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (PromptQuery(query).matches((*it)->prompt))
        expected.push_back((*it)->prompt);
    }
    ASSERT_EQ(newest_first(corpus, query), expected) << "round " << round << " query " << query;
  }
  EXPECT_EQ(corpus.size(), live.size());
}

TEST(PromptCorpus, NoMatchRunsFromOnePromptIntoTheNext) {
  std::deque<Task> tasks;
  PromptCorpus corpus;
  for (const char* prompt : {"red fo", "x at dawn", "Red Fox"}) {
    Task& task = tasks.emplace_back();
    task.prompt = prompt;
    corpus.append(task, fold_for_search(task.prompt));
  }
  EXPECT_EQ(newest_first(corpus, "fox"), std::vector<std::string>{"Red Fox"});
  EXPECT_EQ(newest_first(corpus, "ox"), (std::vector<std::string>{"Red Fox"}));
  EXPECT_EQ(newest_first(corpus, ""), (std::vector<std::string>{"Red Fox", "x at dawn", "red fo"}));
  // A visitor that stops is not called again.
  int calls = 0;
  corpus.visit_matches_newest_first(PromptQuery("red"), [&](const Task&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvid
