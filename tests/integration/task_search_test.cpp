// Searching the history over WebSocket with the real executable: the matching tasks paged,
// the answer to the asking page alone with its filter carried back, the designed list for a
// request without a filter, and the library that never holds a prompt twice.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

// Throws when the key is absent, since at() does, so a malformed answer fails the test instead of
// passing as an empty text.
std::string str(const json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

// Keeps the order of the answer, so comparing the result with an expected vector checks the
// sorting and the page borders as well as which tasks matched.
std::vector<std::string> ids_of(const json::object& list) {
  std::vector<std::string> ids;
  for (const auto& task : list.at("tasks").as_array())
    ids.push_back(str(task.as_object(), "id"));
  return ids;
}

// Seed numbers `from` down to `to`, stepping by `step`, as ids.
std::vector<std::string> seeds(int from, int to, int step) {
  // Both ends are included when the steps land on them: seeds(8, 0, 2) gives the ids of 8, 6, 4, 2
  // and 0.
  std::vector<std::string> ids;
  for (int n = from; n >= to; n -= step)
    ids.push_back(seed_id(n));
  return ids;
}

// The other page receives nothing before the marker: a get_prompts of `sender`, whose
// prompt_list goes to every page.
void expect_nothing_before_marker(WsClient& sender, WsClient& other) {
  // A stray message sent to `other` earlier would be read here in place of the prompt_list and
  // fail the type check, so no waiting for a timeout is needed to show silence.
  sender.send_json({{"type", "get_prompts"}});
  auto next = other.read_json();
  EXPECT_EQ(str(next, "type"), "prompt_list") << json::serialize(next).substr(0, 200);
  // The sender's own copy is taken off its socket too, so that a later read on it does not meet
  // the marker.
  EXPECT_EQ(str(sender.read_until("prompt_list"), "type"), "prompt_list");
}

// The tests call seed_history() before start(), so the server finds the tasks in its store when it
// comes up.
class SearchTest : public ServerTest {
 protected:
  // 130 tasks: even numbers "Red Fox {n}" (a fox), odd ones "blue whale 鲸鱼 {n}"; statuses
  // cycle completed, failed, queued, cancelled.
  void seed_history() {
    // The two cycles overlap: foxes are only completed or queued, whales only failed or cancelled.
    // Of the 130 tasks 33 are completed (0 to 128), 33 failed (1 to 129), 32 queued (2 to 126) and
    // 32 cancelled (3 to 127).
    std::vector<SeedTask> tasks;
    const char* statuses[] = {"completed", "failed", "queued", "cancelled"};
    for (int i = 0; i < 130; ++i) {
      // The creation time rises with the number, so a list with the newest task first runs from
      // high numbers to low, which is how the tests write their expected ids.
      tasks.push_back({.id = seed_id(i),
                       .status = statuses[i % 4],
                       .prompt = i % 2 == 0 ? "Red Fox " + std::to_string(i)
                                            : "blue whale 鲸鱼 " + std::to_string(i),
                       .created_at = 1'000'000 + i});
    }
    seed_tasks(dir_.path(), tasks);
  }
};

TEST_F(SearchTest, MatchingTasksArePagedAndGoToTheAskingPageAlone) {
  seed_history();
  start();
  auto asking = WsClient::connect(port_);
  auto other = WsClient::connect(port_);
  // Both greetings are read first, so that the next message on either socket is one caused by the
  // requests below.
  asking.read_greeting();
  other.read_greeting();

  struct Case {
    json::object request;
    std::int64_t page;
    // Counts the matches on all pages, so it stays 65 even where the requested page lies past the
    // end and `ids` is empty.
    std::int64_t total;
    std::vector<std::string> ids;
  };
  // Each word of a query has to match, in either order and regardless of case or full-width
  // letters: "fox 12" finds the seven even numbers containing 12, while "fox whale" finds none.
  // Page 0 is answered as page 1. "active" takes in the queued tasks but not the cancelled ones,
  // so it has no whales, and a blank query beside it narrows nothing.
  const std::vector<Case> cases = {
      // 65 foxes: page 1 holds 60, page 2 the 5 oldest.
      {{{"type", "get_task_list"}, {"query", "fox RED"}}, 1, 65, seeds(128, 10, 2)},
      {{{"type", "get_task_list"}, {"query", "ｆｏｘ"}, {"page", 2}}, 2, 65, seeds(8, 0, 2)},
      {{{"type", "get_task_list"}, {"query", "fox"}, {"page", 3}}, 3, 65, {}},
      {{{"type", "get_task_list"}, {"query", "鲸"}, {"page", 0}}, 1, 65, seeds(129, 11, 2)},
      {{{"type", "get_task_list"}, {"query", "fox 12"}},
       1,
       7,
       {seed_id(128), seed_id(126), seed_id(124), seed_id(122), seed_id(120), seed_id(112),
        seed_id(12)}},
      {{{"type", "get_task_list"}, {"query", "fox whale"}}, 1, 0, {}},
      {{{"type", "get_task_list"}, {"status", "completed"}}, 1, 33, seeds(128, 0, 4)},
      {{{"type", "get_task_list"}, {"status", "failed"}, {"query", nullptr}},
       1,
       33,
       seeds(129, 1, 4)},
      {{{"type", "get_task_list"}, {"status", "active"}, {"query", "whale"}}, 1, 0, {}},
      {{{"type", "get_task_list"}, {"status", "active"}, {"query", " "}}, 1, 32, seeds(126, 2, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.request));
    asking.send_json(c.request);
    // Reads the very next message rather than skipping to a task_list, so anything else sent to
    // the asking page would fail here.
    auto list = asking.read_json();
    EXPECT_EQ(str(list, "type"), "task_list");
    EXPECT_EQ(list.at("page").as_int64(), c.page);
    EXPECT_EQ(list.at("total").as_int64(), c.total);
    EXPECT_EQ(ids_of(list), c.ids);
    // The filter comes back exactly as sent; a null field stays out like an absent one.
    for (const char* key : {"query", "status"}) {
      const auto* sent = c.request.if_contains(key);
      if (sent == nullptr || sent->is_null())
        EXPECT_FALSE(list.contains(key)) << key;
      else
        EXPECT_EQ(list.at(key), *sent) << key;
    }
    for (const auto& task : list.at("tasks").as_array())
      EXPECT_FALSE(task.as_object().contains("image"));
  }
  // `other` has read nothing since its greeting, so this one check covers the answers to all the
  // cases above.
  expect_nothing_before_marker(asking, other);
}

TEST_F(SearchTest, WithoutFilterTheDesignedListReachesEveryPage) {
  seed_history();
  start();
  auto asking = WsClient::connect(port_);
  auto other = WsClient::connect(port_);
  asking.read_greeting();
  other.read_greeting();
  // Null fields count as no filter, which makes this a request for the plain list that is sent to
  // every page.
  asking.send_json(
      {{"type", "get_task_list"}, {"page", 3}, {"query", nullptr}, {"status", nullptr}});
  for (WsClient* page : {&asking, &other}) {
    auto list = page->read_json();
    EXPECT_EQ(str(list, "type"), "task_list");
    EXPECT_EQ(list.at("total").as_int64(), 130);
    // With 60 tasks a page, the first two pages hold 129 down to 10, which leaves the ten oldest
    // for page 3.
    EXPECT_EQ(ids_of(list), seeds(9, 0, 1));
    EXPECT_FALSE(list.contains("query") || list.contains("status"));
  }
  // An empty query is given: that answer is the asking page's alone, of every task.
  asking.send_json({{"type", "get_task_list"}, {"query", ""}});
  auto list = asking.read_json();
  EXPECT_EQ(list.at("total").as_int64(), 130);
  EXPECT_EQ(list.at("query"), json::value(""));
  expect_nothing_before_marker(asking, other);
}

TEST_F(SearchTest, NewAndDeletedTasksAreSearchedAtOnce) {
  start();  // -c 0: tasks stay queued
  auto page = WsClient::connect(port_);
  page.read_greeting();
  for (const char* prompt : {"Ein großes Haus", "a small house"}) {
    page.send_json(
        {{"type", "add_task"}, {"mode", "txt2img"}, {"prompt", prompt}, {"resolution", "2k"}});
    page.read_until("task_added");
  }
  // "GROSSES" has to find "großes": the comparison ignores case and treats ß as ss. The new task
  // is queued, so the "active" status lets it through.
  page.send_json({{"type", "get_task_list"}, {"query", "GROSSES"}, {"status", "active"}});
  auto found = page.read_until("task_list");
  // Stops the test here on a wrong count, because the next lines index the first task of the list.
  ASSERT_EQ(found.at("total").as_int64(), 1);
  const std::string id = str(found.at("tasks").as_array()[0].as_object(), "id");
  EXPECT_EQ(str(found.at("tasks").as_array()[0].as_object(), "prompt"), "Ein großes Haus");

  page.send_json({{"type", "delete_task"}, {"task_id", id}});
  page.read_until("task_deleted");
  page.send_json({{"type", "get_task_list"}, {"query", "house"}});
  auto after = page.read_until("task_list");
  EXPECT_EQ(after.at("total").as_int64(), 1);
  EXPECT_EQ(str(after.at("tasks").as_array()[0].as_object(), "prompt"), "a small house");
}

TEST_F(SearchTest, SavingATextAgainReplacesItsEntries) {
  start();
  auto first = WsClient::connect(port_);
  auto second = WsClient::connect(port_);
  first.read_greeting();
  second.read_greeting();
  const auto save = [&](std::string_view text) {
    first.send_json({{"type", "save_prompt"}, {"prompt", text}});
  };
  // Takes the next message as it is, so it also shows that saving a text new to the library sends
  // no prompt_deleted ahead of prompt_saved.
  const auto saved_id = [&](WsClient& page) {
    auto saved = page.read_json();
    EXPECT_EQ(str(saved, "type"), "prompt_saved");
    return str(saved.at("prompt").as_object(), "id");
  };
  save("红色狐狸");
  const std::string fox = saved_id(second);
  // Each save is announced to both pages. The first page's copy is read only to clear it,
  // otherwise the loop below would meet it instead of the prompt_deleted.
  saved_id(first);
  save("红色狐狸 ");  // other bytes: a separate entry
  const std::string fox_with_space = saved_id(second);
  saved_id(first);

  save("红色狐狸");
  std::string again;
  // Both pages must see the removal of the old entry before the new one arrives, and the new entry
  // has an id of its own.
  for (WsClient* page : {&second, &first}) {
    auto deleted = page->read_json();
    EXPECT_EQ(json::serialize(deleted),
              R"({"type":"prompt_deleted","prompt_id":")" + fox + R"("})");
    auto saved = page->read_json();
    ASSERT_EQ(str(saved, "type"), "prompt_saved");
    EXPECT_EQ(str(saved.at("prompt").as_object(), "prompt"), "红色狐狸");
    again = str(saved.at("prompt").as_object(), "id");
    EXPECT_NE(again, fox);
  }
  // The old row is gone and the replacement was inserted after the entry with the trailing space,
  // so it comes last by rowid.
  EXPECT_EQ(query_column(db(), "SELECT id FROM saved_prompts ORDER BY rowid"),
            (std::vector<std::string>{fox_with_space, again}));
  first.send_json({{"type", "get_prompts"}});
  auto list = second.read_until("prompt_list");
  ASSERT_EQ(list.at("prompts").as_array().size(), 2u);
  // The list runs the other way from the rowid order above: the text saved last comes first.
  EXPECT_EQ(str(list.at("prompts").as_array()[0].as_object(), "id"), again);
}

}  // namespace
}  // namespace corvid::test
