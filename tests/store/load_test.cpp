/*
 * Writes task rows in many shapes and checks what the store gives back when it loads them after a
 * start. Rows mostly go in as raw SQL over a second connection, so that values the store itself
 * would not write can be tried. They are then read through the store, by the full task load or by
 * the calls for counts and reference images. Table-driven tests pair a change to a default row
 * with a check, or with the expected failure. The remaining tests cover the order of the tasks,
 * the memory a load uses, and how the reference calls agree with one another.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace corvid::test {
namespace {

using LoadTest = StoreTest;

// One row as SQL literals, arranged by direct SQL; the defaults make a readable queued task.
struct Row {
  // The quotes belong to the value, since each field is pasted into the statement as it stands.
  // That is what lets a case put NULL, a number or a blob literal in place of a string.
  std::string id = "'01ROW'";
  std::string mode = "'txt2img'";
  std::string prompt = "'p'";
  std::string resolution = "'1k'";
  std::string aspect_ratio = "NULL";
  std::string ref_image = "NULL";
  std::string status = "'queued'";
  std::string progress = "0";
  std::string image = "NULL";
  std::string error = "NULL";
  std::string response_text = "NULL";

  // Nothing is escaped here, so a single quote inside a text must already be doubled by the case.
  // created_at is left out of the column list and takes the table's default, the current time in
  // seconds.
  std::string insert_sql() const {
    return "INSERT INTO tasks (id, mode, prompt, resolution, aspect_ratio, ref_image, status, "
           "progress, image, error, response_text) VALUES (" +
           id + ", " + mode + ", " + prompt + ", " + resolution + ", " + aspect_ratio + ", " +
           ref_image + ", " + status + ", " + progress + ", " + image + ", " + error + ", " +
           response_text + ")";
  }
};

// The same columns without NOT NULL, as a file written by another tool could have them.
constexpr const char* kLaxTasksTable =
    "CREATE TABLE tasks (id TEXT PRIMARY KEY, mode TEXT, prompt TEXT, resolution TEXT, "
    "aspect_ratio TEXT, ref_image TEXT, status TEXT, progress INTEGER, image TEXT, error TEXT, "
    "response_text TEXT, created_at INTEGER DEFAULT (strftime('%s', 'now')))";

// Turns a null pointer into a one-element marker list, so that "no list" and "an empty list"
// compare as different values: the first gives {"<no list>"}, the second {}.
std::vector<std::string> list_of(const SharedImages& images) {
  return images ? *images : std::vector<std::string>{"<no list>"};
}

// Each case changes the default row, loads it, and either checks the one task or expects the load
// to fail.
TEST_F(LoadTest, ReadRules) {
  struct Case {
    const char* name;
    std::function<void(Row&)> arrange;
    std::function<void(const Task&)> check;  // empty: the load must fail
    // Needed for the cases that store NULL in a NOT NULL column: with the store's own table the
    // INSERT would be refused and the load never reached.
    bool lax_table = false;
  };
  // The progress cases show two steps. The stored value must be an integer that fits 32 bits, and
  // then its low 8 bits are kept: 300 - 256 = 44, -1 becomes 255, and 2147483647 (0x7FFFFFFF) also
  // becomes 255. SQLite's INTEGER affinity turns the text '75' into the number 75 when it is
  // stored, while 1.5 and 'abc' keep their own types and fail. An unknown mode falls back to
  // txt2img and an unknown status to failed, and both comparisons are case-sensitive.
  const Case cases[] = {
      {"all optional columns NULL", [](Row&) {},
       [](const Task& t) {
         EXPECT_EQ(t.id, "01ROW");
         EXPECT_EQ(t.mode, TaskMode::txt2img);
         EXPECT_EQ(t.prompt, "p");
         EXPECT_EQ(t.resolution, "1k");
         EXPECT_FALSE(t.aspect_ratio);
         EXPECT_FALSE(t.ref_images);
         EXPECT_FALSE(t.ref_count);
         // A NULL column already settles the question: there is no list, so the missing count is a
         // known answer and not one still to be fetched.
         EXPECT_TRUE(t.ref_count_known);
         EXPECT_EQ(t.status, TaskStatus::queued);
         EXPECT_EQ(t.progress, 0);
         EXPECT_FALSE(t.image);
         EXPECT_FALSE(t.image_stored);
         EXPECT_FALSE(t.error);
         EXPECT_FALSE(t.response_text);
         EXPECT_FALSE(t.has_image);
       }},
      {"texts as stored",
       [](Row& r) {
         r.aspect_ratio = "'auto'";
         r.error = "'失败了'";
         r.response_text = "'只有文字'";
         r.prompt = "''";
       },
       [](const Task& t) {
         EXPECT_EQ(t.aspect_ratio, "auto");
         EXPECT_EQ(t.error, "失败了");
         EXPECT_EQ(t.response_text, "只有文字");
         EXPECT_EQ(t.prompt, "");
       }},
      {"ref_image stored: counted later, never read at start-up",
       [](Row& r) { r.ref_image = R"('["data:a","data:b"]')"; },
       [](const Task& t) {
         EXPECT_FALSE(t.ref_images);
         // Here the missing count means "not counted yet"; count_ref_images supplies it later.
         EXPECT_FALSE(t.ref_count_known);
       }},
      {"mode img2img", [](Row& r) { r.mode = "'img2img'"; },
       [](const Task& t) { EXPECT_EQ(t.mode, TaskMode::img2img); }},
      {"mode in other case", [](Row& r) { r.mode = "'IMG2IMG'"; },
       [](const Task& t) { EXPECT_EQ(t.mode, TaskMode::txt2img); }},
      {"status processing", [](Row& r) { r.status = "'processing'"; },
       [](const Task& t) { EXPECT_EQ(t.status, TaskStatus::processing); }},
      {"status cancelled", [](Row& r) { r.status = "'cancelled'"; },
       [](const Task& t) { EXPECT_EQ(t.status, TaskStatus::cancelled); }},
      {"status in other case", [](Row& r) { r.status = "'Completed'"; },
       [](const Task& t) { EXPECT_EQ(t.status, TaskStatus::failed); }},
      {"status unknown", [](Row& r) { r.status = "'done'"; },
       [](const Task& t) { EXPECT_EQ(t.status, TaskStatus::failed); }},
      {"progress 300", [](Row& r) { r.progress = "300"; },
       [](const Task& t) { EXPECT_EQ(t.progress, 44); }},
      {"progress -1", [](Row& r) { r.progress = "-1"; },
       [](const Task& t) { EXPECT_EQ(t.progress, 255); }},
      {"progress int32 max", [](Row& r) { r.progress = "2147483647"; },
       [](const Task& t) { EXPECT_EQ(t.progress, 255); }},
      {"progress as numeric text", [](Row& r) { r.progress = "'75'"; },
       [](const Task& t) { EXPECT_EQ(t.progress, 75); }},
      {"progress beyond int32", [](Row& r) { r.progress = "2147483648"; }, nullptr},
      {"progress below int32", [](Row& r) { r.progress = "-2147483649"; }, nullptr},
      {"progress fraction", [](Row& r) { r.progress = "1.5"; }, nullptr},
      {"progress text", [](Row& r) { r.progress = "'abc'"; }, nullptr},
      {"image text", [](Row& r) { r.image = "'data:image/webp;base64,UklG'"; },
       [](const Task& t) {
         // image_stored says that the row holds an image, while the pointer stays null because the
         // load does not fetch the text.
         EXPECT_TRUE(t.image_stored);
         EXPECT_FALSE(t.image);
       }},
      {"image blob", [](Row& r) { r.image = "X'0001'"; }, nullptr},
      {"ref_image blob", [](Row& r) { r.ref_image = "X'5B5D'"; }, nullptr},
      {"ref_image blob of a final task",
       [](Row& r) {
         // A blob stays a blob in a TEXT column, as affinity does not convert it. The type is
         // checked for finished tasks too, although the load does not read the list.
         r.ref_image = "X'5B5D'";
         r.status = "'completed'";
       },
       nullptr},
      {"prompt blob", [](Row& r) { r.prompt = "X'70'"; }, nullptr},
      {"error blob", [](Row& r) { r.error = "X'70'"; }, nullptr},
      {"NULL id", [](Row& r) { r.id = "NULL"; }, nullptr, true},
      {"NULL mode", [](Row& r) { r.mode = "NULL"; }, nullptr, true},
      {"NULL prompt", [](Row& r) { r.prompt = "NULL"; }, nullptr, true},
      {"NULL resolution", [](Row& r) { r.resolution = "NULL"; }, nullptr, true},
      {"NULL status", [](Row& r) { r.status = "NULL"; }, nullptr, true},
      {"NULL progress", [](Row& r) { r.progress = "NULL"; }, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case gives every row an empty database, so they can all use the id 01ROW
    // and the load must return exactly one task.
    TempDir dir;
    const auto file = dir.path() / "corvid.db";
    // The table has to exist before the store opens the file, so that open finds it and keeps its
    // looser columns.
    if (c.lax_table) {
      ASSERT_EQ(RawDb(file).exec(kLaxTasksTable), "");
    }
    auto store = TaskStore::open(file);
    ASSERT_TRUE(store) << store.error();
    Row row;
    c.arrange(row);
    ASSERT_EQ(RawDb(file).exec(row.insert_sql()), "");

    auto tasks = store->load_all_tasks();
    // A case built with nullptr has an empty std::function, which tests as false. The load must
    // then report an error and not leave the row out or fill in a default.
    if (!c.check) {
      EXPECT_FALSE(tasks) << "loaded although a value cannot be read";
      continue;
    }
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 1u);
    c.check((*tasks)[0]);
  }
}

// A row that cannot be read names itself and its first unreadable column, whatever follows.
TEST_F(LoadTest, UnreadableRowNamesItsFirstWrongColumn) {
  struct Case {
    const char* name;
    std::function<void(Row&)> arrange;
    // The whole message is compared, so both its wording and the choice of column are fixed by
    // these cases.
    std::string error;
  };
  // Where two columns are wrong, the one checked first is named: id before prompt, prompt before
  // error, progress before image. A NULL or empty id is shown as "?". An empty id is still text
  // and therefore no fault of its own, which is why that case reports the error column.
  const Case cases[] = {
      {"prompt blob", [](Row& r) { r.prompt = "X'70'"; },
       "tasks row 01ROW: column prompt is not text"},
      {"prompt and error blobs",
       [](Row& r) {
         r.prompt = "X'70'";
         r.error = "X'70'";
       },
       "tasks row 01ROW: column prompt is not text"},
      {"NULL id before a wrong prompt",
       [](Row& r) {
         r.id = "NULL";
         r.prompt = "X'70'";
       },
       "tasks row ?: column id is not text"},
      {"empty id",
       [](Row& r) {
         r.id = "''";
         r.error = "X'70'";
       },
       "tasks row ?: column error is not text or NULL"},
      {"progress beyond int32 before a wrong image",
       [](Row& r) {
         r.progress = "2147483648";
         r.image = "X'00'";
       },
       "tasks row 01ROW: column progress is not an integer in the 32-bit range"},
      {"ref_image blob of a final task",
       [](Row& r) {
         r.ref_image = "X'5B5D'";
         r.status = "'completed'";
       },
       "tasks row 01ROW: column ref_image is not text or NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "corvid.db";
    ASSERT_EQ(RawDb(file).exec(kLaxTasksTable), "");
    auto store = TaskStore::open(file);
    ASSERT_TRUE(store) << store.error();
    Row row;
    c.arrange(row);
    ASSERT_EQ(RawDb(file).exec(row.insert_sql()), "");
    auto tasks = store->load_all_tasks();
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error(), c.error);
  }
}

// Tasks come back oldest first by creation time, whatever their ids and the order the rows
// were written in (a clock set back, another program's store); rows of the same second keep
// the order they were written in, as pages showed them before the restart.
TEST_F(LoadTest, OrdersByCreationTime) {
  auto store = open_store();
  auto db = raw();
  // The ids are neither in ascending nor descending order, so sorting by id cannot give the
  // expected result by chance.
  for (const char* id : {"01C", "01A", "01D", "01B"}) {
    ASSERT_TRUE(store.insert_task_row(queued_task(id)));
  }
  // 01D was written third but becomes the oldest. The other three share one second and must keep
  // their insertion order: 01C, 01A, 01B.
  ASSERT_EQ(db.exec("UPDATE tasks SET created_at = 100 WHERE id = '01D';"
                    "UPDATE tasks SET created_at = 200 WHERE id IN ('01C', '01A', '01B')"),
            "");
  // Removes a row from the middle of the group with equal times and adds one afterwards; the
  // remaining 01C and 01B must not change places.
  ASSERT_TRUE(store.delete_task_row("01A"));
  ASSERT_TRUE(store.insert_task_row(queued_task("01E")));
  // Many tasks made within one second, ids descending against the insertion.
  std::vector<std::string> expected = {"01D", "01C", "01B"};
  for (int i = 0; i < 60; ++i) {
    // The ids run 021000, 02999, 02998 and so on down to 02941, so sorting rows of equal time by
    // id would turn nearly the whole group around.
    const std::string id = "02" + std::to_string(1000 - i);
    ASSERT_TRUE(store.insert_task_row(queued_task(id)));
    expected.push_back(id);
  }
  // Set after the inserts, which stamp the current time. All 60 rows now share the second 300,
  // behind the rows at 100 and 200. 01E was inserted before them but keeps the present time, far
  // above 300, and so comes last.
  ASSERT_EQ(db.exec("UPDATE tasks SET created_at = 300 WHERE id LIKE '02%'"), "");
  expected.push_back("01E");  // created now
  auto tasks = store.load_all_tasks();
  ASSERT_TRUE(tasks);
  std::vector<std::string> ids;
  for (const auto& t : *tasks)
    ids.push_back(t.id);
  EXPECT_EQ(ids, expected);
}

// Start-up must not hold every image in memory: the load reads no image bytes and no
// reference lists, of any task. SQLite's own allocation high-water mark shows what it read.
TEST_F(LoadTest, LoadReadsNoImageBytes) {
  // 8 << 20 is 8,388,608 bytes, so reading even one such value stands out clearly from what SQLite
  // needs otherwise.
  const std::string big(8 << 20, 'A');  // larger than SQLite's default page cache
  auto store = open_store();
  Task completed = queued_task("01COMPLETED");
  completed.ref_images = std::make_shared<const ImageList>(ImageList{big});
  ASSERT_TRUE(store.insert_task_row(completed));
  // The row is first inserted as queued and then updated, so the image reaches the file through
  // update_task_row.
  completed.status = TaskStatus::completed;
  completed.progress = 100;
  completed.image = std::make_shared<const std::string>("data:image/webp;base64," + big);
  ASSERT_TRUE(store.update_task_row(completed));
  Task pending = queued_task("01PENDING");
  pending.ref_images = std::make_shared<const ImageList>(ImageList{big, big});
  ASSERT_TRUE(store.insert_task_row(pending));

  sqlite3_int64 current = 0;
  sqlite3_int64 highwater = 0;
  // The last argument resets the high-water mark to the memory in use now. Without it the peak of
  // the large writes above would be counted against the load.
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highwater, 1);
  auto tasks = store.load_all_tasks();
  // Reads the peak reached during the load and resets the mark once more, so the control
  // measurement at the end starts afresh.
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highwater, 1);
  ASSERT_TRUE(tasks) << tasks.error();
  // The mark covers all the memory SQLite holds in the process, including pages already cached, so
  // the limit cannot be near zero. Half of one value, 4,194,304 bytes, leaves room for the cache
  // and is still too small for a single image or list.
  EXPECT_LT(highwater, static_cast<sqlite3_int64>(big.size() / 2));

  ASSERT_EQ(tasks->size(), 2u);
  const Task& done = (*tasks)[0];
  EXPECT_EQ(done.id, "01COMPLETED");
  EXPECT_EQ(done.status, TaskStatus::completed);
  EXPECT_EQ(done.progress, 100);
  EXPECT_TRUE(done.image_stored);
  EXPECT_FALSE(done.image);
  EXPECT_FALSE(done.ref_images);
  const Task& queued = (*tasks)[1];
  EXPECT_FALSE(queued.image_stored);
  EXPECT_FALSE(queued.ref_images);
  // The list exists but was not read, so its length has to stay marked as unknown.
  EXPECT_FALSE(queued.ref_count_known);

  // The measurement itself sees image reads (a plain SELECT holds the value in SQLite's memory;
  // load_task_image reads it incrementally into its own string and would not show).
  EXPECT_EQ(raw().exec("SELECT image FROM tasks WHERE id = '01COMPLETED'"), "");
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highwater, 1);
  EXPECT_GT(highwater, static_cast<sqlite3_int64>(big.size()));
}

// Every stored form of a reference list, read the three ways the server reads it: counted for
// task lists, whole for a run, one image for the reference route. They must agree.
TEST_F(LoadTest, StoredReferenceForms) {
  struct Case {
    const char* name;
    std::string stored;               // SQL literal
    std::optional<ImageList> images;  // nullopt: no list
  };
  const Case cases[] = {
      {"array of two strings", R"('["data:a","data:b"]')", ImageList{"data:a", "data:b"}},
      {"array with escapes", R"('["q\"b\\s\n\u00e9"]')", ImageList{"q\"b\\s\n\xc3\xa9"}},
      {"empty array", "'[]'", ImageList{}},
      {"invalid JSON starting with [", "'[data:a'", std::nullopt},
      {"array of numbers", "'[1,2]'", std::nullopt},
      {"nested array", R"('[["a"]]')", std::nullopt},
      {"trailing data", R"('["a"]x')", std::nullopt},
      {"plain data URL of older files", "'data:image/png;base64,AAAA'",
       ImageList{"data:image/png;base64,AAAA"}},
      {"empty text", "''", ImageList{""}},
      {"text starting with space and [", R"(' ["a"]')", ImageList{R"( ["a"])"}},
      {"NULL", "NULL", std::nullopt},
  };
  auto store = open_store();
  auto db = raw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store stays open across the cases and all rows share one id, so the previous row must go
    // before the next INSERT.
    ASSERT_EQ(db.exec("DELETE FROM tasks"), "");
    Row row;
    row.ref_image = c.stored;
    ASSERT_EQ(db.exec(row.insert_sql()), "");

    auto counts = store.count_ref_images({"01ROW"});
    ASSERT_TRUE(counts) << counts.error();
    // A row without a list still gets an entry, whose value is empty. Presence is checked first
    // because subscripting a map would create a missing entry and hide the difference.
    ASSERT_TRUE(counts->contains("01ROW"));
    EXPECT_EQ((*counts)["01ROW"], c.images
                                      ? std::optional(static_cast<std::uint32_t>(c.images->size()))
                                      : std::nullopt);

    auto whole = store.load_ref_images("01ROW");
    ASSERT_TRUE(whole) << whole.error();
    // Both sides use the same marker for a missing list, so the two absences compare equal.
    EXPECT_EQ(list_of(*whole), c.images.value_or(ImageList{"<no list>"}));

    const std::size_t size = c.images ? c.images->size() : 0;
    // Runs one step past the end on purpose. With two images the indexes are 0, 1 and 2, and with
    // no list only 0; the last one must succeed as a call and yield no image.
    for (std::size_t i = 0; i <= size; ++i) {
      auto one = store.load_ref_image("01ROW", i);
      ASSERT_TRUE(one) << one.error();
      if (i < size)
        EXPECT_EQ(*one, (*c.images)[i]);
      else
        EXPECT_FALSE(*one) << "index " << i;
    }
  }
}

TEST_F(LoadTest, ReferenceCountsOfTheAskedTasks) {
  auto store = open_store();
  auto db = raw();
  Row row;
  for (const auto& [id, ref] : std::vector<std::pair<std::string, std::string>>{
           {"'01TWO'", R"('["data:a","data:b"]')"}, {"'01NONE'", "NULL"}, {"'01OTHER'", "'x'"}}) {
    row.id = id;
    row.ref_image = ref;
    ASSERT_EQ(db.exec(row.insert_sql()), "");
  }
  // Asks for one task with a list, one without and one that does not exist, while 01OTHER is
  // stored but not asked for.
  auto counts = store.count_ref_images({"01TWO", "01NONE", "01UNKNOWN"});
  ASSERT_TRUE(counts) << counts.error();
  // Three ids give two entries: the unknown task is left out, and the one without a list is
  // present with an empty value.
  EXPECT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)["01TWO"], 2u);
  EXPECT_EQ((*counts)["01NONE"], std::nullopt);
  EXPECT_FALSE(counts->contains("01OTHER"));
  // value() throws if the call failed, so these lines require success with nothing found: an
  // unknown task is not an error here.
  EXPECT_FALSE(store.load_ref_images("01UNKNOWN").value());
  EXPECT_FALSE(store.load_ref_image("01UNKNOWN", 0).value());
}

TEST_F(LoadTest, ReferenceListThatIsNotTextIsAnError) {
  auto store = open_store();
  Row row;
  row.ref_image = "X'5B5D'";
  ASSERT_EQ(raw().exec(row.insert_sql()), "");
  // Unlike malformed JSON, which reads as "no list", a value of the wrong type makes all three
  // calls fail.
  EXPECT_FALSE(store.count_ref_images({"01ROW"}));
  EXPECT_FALSE(store.load_ref_images("01ROW"));
  EXPECT_FALSE(store.load_ref_image("01ROW", 0));
}

}  // namespace
}  // namespace corvid::test
