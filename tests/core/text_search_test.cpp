/*
 * Checks how prompts are searched and how task statuses are filtered. Query and prompt are both
 * folded for case and width, and the query is split into words at white space. The matching cases
 * come from a JSON file under CORVID_TEST_DATA, while folding, splitting and status filters are
 * tabled here.
 */
#include "core/text_search.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace corvid {
namespace {

// The matching rules, from the table the page's tests read too.
TEST(PromptQuery, FollowsTheSharedTableOfCases) {
  std::ifstream file(std::string(CORVID_TEST_DATA) + "/prompt_search_cases.json");
  ASSERT_TRUE(file) << "prompt_search_cases.json";
  std::stringstream text;
  text << file.rdbuf();
  const boost::json::value document = boost::json::parse(text.str());
  const auto& cases = document.at("cases").as_array();
  // With no cases the loop below would pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    const auto& c = entry.as_object();
    const std::string name(c.at("name").as_string());
    const std::string query(c.at("query").as_string());
    const std::string prompt(c.at("prompt").as_string());
    SCOPED_TRACE(name);
    const PromptQuery parsed(query);
    EXPECT_EQ(parsed.matches(prompt), c.at("matches").as_bool());
    // A prompt folded beforehand must give the same answer as the raw one, so callers can fold
    // once and search many times.
    EXPECT_EQ(parsed.matches_folded(fold_for_search(prompt)), c.at("matches").as_bool());
  }
}

TEST(FoldForSearch, FoldsCaseAndWidthAndKeepsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string folded;
  };
  // Folding can change the length: ß becomes two letters, and a full-width Ａ shrinks from three
  // bytes to one. Offsets in folded text therefore do not carry over to the original.
  const Case cases[] = {
      {"ASCII", "Red FOX 42", "red fox 42"},
      {"full folding grows the text", "Straße ẞ ﬁ", "strasse ss fi"},
      {"full-width Latin and digits become ASCII", "ＡＢＣｘｙｚ０９", "abcxyz09"},
      {"full-width punctuation stays", "！？", "！？"},
      {"Chinese stays", "红色狐狸", "红色狐狸"},
      {"invalid bytes are kept", std::string("A\xff\xc3(B", 5), std::string("a\xff\xc3(b", 5)},
      {"a cut sequence at the end is kept", std::string("X\xe7\xba", 3),
       std::string("x\xe7\xba", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_for_search(c.text), c.folded);
  }
}

TEST(PromptQuery, SplitsAtWhiteSpaceOnly) {
  EXPECT_TRUE(PromptQuery(" \u3000\t").empty());
  // The two plain spaces in a row yield no empty word, and the comma stays attached to its word.
  EXPECT_EQ(PromptQuery("Red\u2003狐狸,  ＦＯＸ").words(),
            (std::vector<std::string>{"red", "狐狸,", "fox"}));
}

TEST(TaskStatusFilter, AcceptsItsStatusesAndReadsOnlyItsOwnNames) {
  struct Case {
    TaskStatusFilter filter;
    std::vector<TaskStatus> accepted;
  };
  const Case cases[] = {
      {TaskStatusFilter::completed, {TaskStatus::completed}},
      {TaskStatusFilter::failed, {TaskStatus::failed}},
      {TaskStatusFilter::active, {TaskStatus::queued, TaskStatus::processing}},
  };
  const TaskStatus all[] = {TaskStatus::queued, TaskStatus::processing, TaskStatus::completed,
                            TaskStatus::cancelled, TaskStatus::failed};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.filter)));
    EXPECT_EQ(status_filter_from_text(to_text(c.filter)), c.filter);
    // Statuses outside the filter's list are tried too, so refusals are checked; cancelled is in
    // no list.
    for (TaskStatus status : all) {
      const bool expected = std::ranges::find(c.accepted, status) != c.accepted.end();
      EXPECT_EQ(accepts(c.filter, status), expected) << to_text(status);
    }
  }
  // Names must match exactly: "queued" is a status but no filter name, and neither a capital nor a
  // trailing space is forgiven.
  for (const char* other : {"cancelled", "queued", "Completed", "", "active "})
    EXPECT_EQ(status_filter_from_text(other), std::nullopt) << other;
}

}  // namespace
}  // namespace corvid
