/*
 * Checks the store's figures for completed tasks and its handling of saved prompts. Rows are added
 * through the store or by raw SQL, and their creation times are then overwritten so that day
 * limits and equal seconds can be tested without waiting. The prompt tests cover order, rows of
 * the wrong type, duplicates, deletion and the length limit on listing, which the task load
 * shares.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace corvid::test {
namespace {

using StatsTest = StoreTest;
using PromptsTest = StoreTest;

TEST_F(StatsTest, CountsCompletedTasksByCreationTime) {
  auto store = open_store();
  {
    // An empty table gives zeros. The block keeps this result apart from the one of the same name
    // further down.
    auto stats = store.count_completed();
    EXPECT_EQ(stats.total_completed, 0u);
    EXPECT_EQ(stats.today_completed, 0u);
    EXPECT_EQ(stats.week_completed, 0u);
  }
  auto db = raw();
  struct Row {
    const char* id;
    const char* status;
    // Pasted without quotes so that SQLite evaluates it. These functions work in UTC, so 'start of
    // day' is midnight UTC.
    const char* created_at;  // SQL expression
  };
  // Five rows have the exact status "completed". 01NOW and 01TODAY fall on the current day, the
  // second precisely on its first second. 01YESTERDAY lies one second before it and adds to the
  // week only, as does 01SIXDAYS. 01EIGHTDAYS adds to the total alone. The result is 5, 2 and 4;
  // "Completed" with a capital is not counted.
  const Row rows[] = {
      {"01NOW", "completed", "strftime('%s', 'now')"},
      {"01TODAY", "completed", "strftime('%s', 'now', 'start of day')"},
      {"01YESTERDAY", "completed", "strftime('%s', 'now', 'start of day') - 1"},
      {"01SIXDAYS", "completed", "strftime('%s', 'now', '-6 days')"},
      {"01EIGHTDAYS", "completed", "strftime('%s', 'now', '-8 days')"},
      {"01FAILED", "failed", "strftime('%s', 'now')"},
      {"01QUEUED", "queued", "strftime('%s', 'now')"},
      {"01CASE", "Completed", "strftime('%s', 'now')"},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(
        db.exec(std::string("INSERT INTO tasks (id, mode, prompt, resolution, status) "
                            "VALUES ('") +
                row.id + "', 'txt2img', 'p', '1k', '" + row.status + "');" +
                "UPDATE tasks SET created_at = " + row.created_at + " WHERE id = '" + row.id + "'"),
        "");
  }
  const auto stats = store.count_completed();
  EXPECT_EQ(stats.total_completed, 5u);
  EXPECT_EQ(stats.today_completed, 2u);
  EXPECT_EQ(stats.week_completed, 4u);
}

TEST_F(StatsTest, FailingStatementsGiveZero) {
  auto store = open_store();
  // With a completed or queued row the table is not empty, so the zeros below come with the table
  // gone and not from a table without rows.
  ASSERT_TRUE(store.insert_task_row(queued_task("01X")));
  ASSERT_EQ(raw().exec("DROP TABLE tasks"), "");
  // The result has no place for an error, so a caller cannot tell a failed count from a true zero.
  const auto stats = store.count_completed();
  EXPECT_EQ(stats.total_completed, 0u);
  EXPECT_EQ(stats.today_completed, 0u);
  EXPECT_EQ(stats.week_completed, 0u);
}

std::vector<std::string> listed_ids(TaskStore& store) {
  auto prompts = store.list_saved_prompts();
  // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
  // used in a function that returns one. The check below then guards the access.
  EXPECT_TRUE(prompts);
  std::vector<std::string> ids;
  if (prompts) {
    for (const auto& p : *prompts)
      ids.push_back(p.id);
  }
  return ids;
}

TEST_F(PromptsTest, ListsNewestFirstAndNewestFirstWithinASecond) {
  auto store = open_store();
  for (const char* id : {"01A", "01B", "01C", "01D"}) {
    ASSERT_TRUE(store.insert_saved_prompt(id, std::string("提示 ") + id));
  }
  auto db = raw();
  // The order of the two updates matters: the first sets all four rows to 1000, the second moves
  // 01D back to 500. 01D is thus listed last although it was inserted last, and the three equal
  // rows appear in reverse order of insertion.
  ASSERT_EQ(db.exec("UPDATE saved_prompts SET created_at = 1000;"
                    "UPDATE saved_prompts SET created_at = 500 WHERE id = '01D'"),
            "");
  EXPECT_EQ(listed_ids(store), (std::vector<std::string>{"01C", "01B", "01A", "01D"}));

  auto prompts = store.list_saved_prompts();
  ASSERT_TRUE(prompts);
  EXPECT_EQ((*prompts)[0].prompt, "提示 01C");
  EXPECT_EQ((*prompts)[0].created_at, 1000);
}

TEST_F(PromptsTest, RowsOfOtherTypesArePassedOver) {
  auto store = open_store();
  ASSERT_TRUE(store.insert_saved_prompt("01GOOD", "好"));
  // Neither value is converted on storing: the blob stays a blob in the TEXT column, and
  // 'yesterday' stays text in the INTEGER column. Such rows are left out of the list, whereas one
  // unreadable task makes the whole task load fail.
  ASSERT_EQ(raw().exec("INSERT INTO saved_prompts (id, prompt, created_at) VALUES "
                       "('01BLOB', X'00', 5), ('01TEXTTIME', 'p', 'yesterday')"),
            "");
  EXPECT_EQ(listed_ids(store), std::vector<std::string>{"01GOOD"});
}

TEST_F(PromptsTest, CreatedAtDeleteAndDuplicates) {
  auto store = open_store();
  ASSERT_TRUE(store.insert_saved_prompt("01P", "夜色"));
  auto created = store.saved_prompt_created_at("01P");
  ASSERT_TRUE(created) << created.error();
  // The query has no WHERE clause and relies on this being the only saved prompt.
  EXPECT_EQ(std::to_string(*created), raw().text("SELECT created_at FROM saved_prompts"));
  // Allows five seconds because the clock can move on between the insert and this query.
  EXPECT_LE(std::abs(*created - std::stoll(raw().text("SELECT strftime('%s', 'now')"))), 5);

  auto duplicate = store.insert_saved_prompt("01P", "again");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: saved_prompts.id");

  EXPECT_FALSE(store.saved_prompt_created_at("01MISSING"));
  EXPECT_TRUE(store.delete_saved_prompt("01P"));
  // Deleting a prompt that is already gone still counts as success, so a repeated delete does no
  // harm.
  EXPECT_TRUE(store.delete_saved_prompt("01P"));
  EXPECT_FALSE(store.saved_prompt_created_at("01P"));
  EXPECT_TRUE(listed_ids(store).empty());
}

// Prompts an older program stored without the bound are listed cut to 65,536 bytes, never in
// the middle of a character: saved prompts and tasks alike.
TEST_F(PromptsTest, LongStoredPromptsAreListedCutAtACharacter) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string listed;
  };
  const std::string han = "\xe6\x96\x87";        // three bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // four bytes
  std::string hans;
  // 30,000 characters of three bytes make 90,000 bytes, well past the limit.
  for (int i = 0; i < 30000; ++i)
    hans += han;
  // A prompt of exactly 65,536 bytes stays whole. With three-byte characters 21,845 fit, which is
  // 65,535 bytes, and one byte more would split the next. In the last case the emoji would end at
  // 65,534 + 4 = 65,538, so it is dropped entirely, and the "b" after it goes too.
  const Case cases[] = {
      {"at the bound", std::string(65536, 'a'), std::string(65536, 'a')},
      {"ASCII beyond it", std::string(70000, 'a'), std::string(65536, 'a')},
      {"three-byte characters", hans, hans.substr(0, 65535)},
      {"a four-byte character across the bound", std::string(65534, 'a') + emoji + "b",
       std::string(65534, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open_store();
    auto db = raw();
    // The cases share one file and reuse the same ids, so both tables are emptied first.
    ASSERT_EQ(db.exec("DELETE FROM saved_prompts"), "");
    ASSERT_EQ(db.exec("DELETE FROM tasks"), "");
    ASSERT_TRUE(store.insert_saved_prompt("01SAVED", c.prompt));
    Task task = queued_task("01TASK");
    task.prompt = c.prompt;
    ASSERT_TRUE(store.insert_task_row(task));

    auto prompts = store.list_saved_prompts();
    ASSERT_TRUE(prompts);
    ASSERT_EQ(prompts->size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints only the length, not two texts of 64
    // KB.
    EXPECT_TRUE((*prompts)[0].prompt == c.listed) << (*prompts)[0].prompt.size();
    auto tasks = store.load_all_tasks();
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_TRUE((*tasks)[0].prompt == c.listed) << (*tasks)[0].prompt.size();
  }
}

}  // namespace
}  // namespace corvid::test
