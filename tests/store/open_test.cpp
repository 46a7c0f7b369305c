/*
 * Opens the store on new, older, foreign and unreachable files and checks both the outcome and
 * what is left on disk. A second raw connection to the same file inspects the schema, prepares
 * older tables or holds a lock that the store has to wait for. The store's own SQLite handle is
 * used where a setting or error code belongs to that one connection. Tests that reopen a file
 * close the first connection by ending its scope.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store_fixture.hpp"

namespace corvid::test {
namespace {

using OpenTest = StoreTest;

// Compared character by character with the text SQLite keeps in sqlite_master, so the line breaks
// and the indentation are part of the expected value. The default of created_at is text from
// strftime, which the INTEGER affinity of the column stores as a number of seconds.
constexpr const char* kTasksDefinition =
    "CREATE TABLE tasks (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            mode TEXT NOT NULL,\n"
    "            prompt TEXT NOT NULL,\n"
    "            resolution TEXT NOT NULL,\n"
    "            aspect_ratio TEXT,\n"
    "            ref_image TEXT,\n"
    "            status TEXT NOT NULL,\n"
    "            progress INTEGER NOT NULL DEFAULT 0,\n"
    "            image TEXT,\n"
    "            error TEXT,\n"
    "            response_text TEXT,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

// Held to the same exact comparison as the tasks table, whitespace included.
constexpr const char* kSavedPromptsDefinition =
    "CREATE TABLE saved_prompts (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            prompt TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

// A change to the store's CREATE TABLE statements, even in spacing alone, fails here and has to be
// repeated in the constants above.
TEST_F(OpenTest, CreatesBothTablesWithTheirRecordedDefinitions) {
  auto store = open_store();
  auto db = raw();
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'tasks'"), kTasksDefinition);
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'saved_prompts'"),
            kSavedPromptsDefinition);
  // Nothing else: the only indexes are the ones behind the two primary keys.
  EXPECT_EQ(db.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                    "ORDER BY name)"),
            "saved_prompts,sqlite_autoindex_saved_prompts_1,sqlite_autoindex_tasks_1,tasks");
}

TEST_F(OpenTest, ConnectionWaitsFiveSecondsAndReportsExtendedCodes) {
  auto store = open_store();
  sqlite3_stmt* raw_statement = nullptr;
  // A busy timeout belongs to one connection, so the question must go through the store's handle;
  // the raw connection would report its own.
  ASSERT_EQ(sqlite3_prepare_v2(store.handle(), "PRAGMA busy_timeout", -1, &raw_statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(raw_statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(raw_statement, 0), 5000);
  // SQLite refuses to close a connection with sqlite3_close while a statement on it is not
  // finalized.
  sqlite3_finalize(raw_statement);

  ASSERT_TRUE(store.insert_task_row(queued_task("01DUPLICATE")));
  auto again = store.insert_task_row(queued_task("01DUPLICATE"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: tasks.id");
  // sqlite3_errcode gives this detailed code only when extended result codes are switched on for
  // the connection; otherwise it would be the general SQLITE_CONSTRAINT. It describes the latest
  // call on the handle, so nothing may run on it between the failed insert and this line.
  EXPECT_EQ(sqlite3_errcode(store.handle()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(OpenTest, SecondOpenKeepsRowsAndDefinitions) {
  {
    // Lives only in this block, so the first store is destroyed before the file is opened again.
    auto store = open_store();
    ASSERT_TRUE(store.insert_task_row(queued_task("01FIRST")));
    ASSERT_TRUE(store.insert_saved_prompt("01PROMPT", "夜色"));
  }
  auto store = open_store();
  auto tasks = store.load_all_tasks();
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, "01FIRST");
  auto prompts = store.list_saved_prompts();
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1u);
  // The second open must find the table and leave it alone; a rebuilt or altered table could show
  // a different text here.
  EXPECT_EQ(raw().text("SELECT sql FROM sqlite_master WHERE name = 'tasks'"), kTasksDefinition);
}

TEST_F(OpenTest, FileWithoutResponseTextGainsTheColumnAndKeepsItsRows) {
  {
    // The raw connection ends with the block, before the store opens the file and has to change
    // the table.
    auto db = raw();
    ASSERT_EQ(db.exec("CREATE TABLE tasks (\n"
                      "            id TEXT PRIMARY KEY,\n"
                      "            mode TEXT NOT NULL,\n"
                      "            prompt TEXT NOT NULL,\n"
                      "            resolution TEXT NOT NULL,\n"
                      "            aspect_ratio TEXT,\n"
                      "            ref_image TEXT,\n"
                      "            status TEXT NOT NULL,\n"
                      "            progress INTEGER NOT NULL DEFAULT 0,\n"
                      "            image TEXT,\n"
                      "            error TEXT,\n"
                      "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
                      "        );"
                      "INSERT INTO tasks (id, mode, prompt, resolution, status, progress, image) "
                      "VALUES ('01OLD', 'img2img', 'old', '1k', 'completed', 100, 'data:x');"),
              "");
  }
  auto store = open_store();
  // Looks for the column by name and does not compare the definition, since a column added to an
  // existing table need not stand where kTasksDefinition has it.
  EXPECT_EQ(raw().text("SELECT count(*) FROM pragma_table_info('tasks') "
                       "WHERE name = 'response_text'"),
            "1");
  auto tasks = store.load_all_tasks();
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, "01OLD");
  EXPECT_EQ((*tasks)[0].mode, TaskMode::img2img);
  EXPECT_TRUE((*tasks)[0].image_stored);
  // The old row has no value for the new column, so it loads as absent and not as an empty text.
  EXPECT_FALSE((*tasks)[0].response_text);

  // Writes the loaded task back with an answer, which shows that the added column can be written
  // as well as read.
  Task answered = (*tasks)[0];
  answered.response_text = "只有文字";
  ASSERT_TRUE(store.update_task_row(answered));
  EXPECT_EQ(raw().text("SELECT response_text FROM tasks"), "只有文字");
}

TEST_F(OpenTest, FileThatIsNotADatabaseFailsAndStaysUnchanged) {
  std::string content = "API_KEY=abc\nPORT=3004\n";
  // Brings the file to nearly 12 KB, far more than SQLite's 100-byte header, so there is a full
  // header to read and reject.
  for (int i = 0; i < 500; ++i)
    content += "not a database line " + std::to_string(i) + "\n";
  write_file(db_file(), content);
  auto store = TaskStore::open(db_file());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "file is not a database");
  // A failed open must neither write to the file nor, as the next check shows, leave a rollback
  // journal beside it.
  EXPECT_EQ(read_file(db_file()), content);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "corvid.db-journal"));
}

TEST_F(OpenTest, DirectoryThatIsNotWritableFails) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    // True where the failure rests on the directory's mode bits alone, which do not hold back the
    // superuser.
    bool needs_permission_checks;
  };
  const auto locked = dir_.path() / "locked";
  std::filesystem::create_directory(locked);
  // Read and execute without write: the directory can be entered and searched, so the later
  // exists() check works, but no file can be created in it.
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Case cases[] = {
      {"directory without write permission", locked / "corvid.db", true},
      // Not writable even for the superuser.
      {"directory of a read-only file system", "/proc/corvid.db", false},
      {"missing directory", dir_.path() / "missing" / "corvid.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permission_checks && geteuid() == 0)
      continue;  // root ignores the mode
    auto store = TaskStore::open(c.file);
    ASSERT_FALSE(store);
    // The three causes give the same message, so a caller cannot tell a missing directory from a
    // locked one by the text.
    EXPECT_EQ(store.error(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(c.file));
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// Another process's write lock: the store waits for its busy timeout, then gives up with
// SQLite's busy error. The timeout is shortened here to keep the test quick.
TEST_F(OpenTest, WriteFailsWithBusyErrorAfterTheTimeout) {
  // Opened before the lock is taken, because creating the tables is itself a write and would run
  // into it.
  auto store = open_store();
  auto other = raw();
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), "");
  sqlite3_busy_timeout(store.handle(), 200);

  const auto start = std::chrono::steady_clock::now();
  auto inserted = store.insert_task_row(queued_task("01BUSY"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), "database is locked");
  // Even the extended code is plain SQLITE_BUSY, with no more specific variant.
  EXPECT_EQ(sqlite3_extended_errcode(store.handle()), SQLITE_BUSY);
  // The limit lies 50 ms below the timeout to allow for imprecise sleeps, yet is high enough to
  // show that the store waited and did not give up at once.
  EXPECT_GE(waited, std::chrono::milliseconds(150));

  // The connection stays usable once the lock is gone.
  ASSERT_EQ(other.exec("COMMIT"), "");
  // Using the same id again also proves that the failed attempt left no row, since a leftover
  // would break the primary key.
  EXPECT_TRUE(store.insert_task_row(queued_task("01BUSY")));
}

TEST_F(OpenTest, WriteWaitsForALockThatIsReleasedInTime) {
  auto store = open_store();
  auto other = raw();
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), "");
  // The thread holds a reference to the raw connection, so it must be joined before that goes out
  // of scope, and the main thread leaves the connection alone until then.
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // Taken after the thread has started, so part of its 300 ms may already be over. That is why the
  // lower limit below is 250 ms; the upper end is the store's timeout of five seconds.
  const auto start = std::chrono::steady_clock::now();
  auto inserted = store.insert_task_row(queued_task("01WAITED"));
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_TRUE(inserted) << inserted.error();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace corvid::test
